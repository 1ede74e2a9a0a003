#include "platform/os/tcp.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

namespace korvi::platform::os {
namespace {

using namespace std::chrono_literals;

TEST(Resolve, IpLiteralComesBackUnchanged) {
  auto v4 = resolve_first("127.0.0.1", 8080);
  ASSERT_TRUE(v4) << v4.error();
  EXPECT_EQ(v4->to_string(), "127.0.0.1:8080");
  auto v6 = resolve_first("::1", 443);
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(v6->to_string(), "[::1]:443");
}

TEST(Resolve, UnknownNameFailsWithItsName) {
  auto address = resolve_first("no-such-host.invalid", 80);
  ASSERT_FALSE(address);
  EXPECT_NE(address.error().find("no-such-host.invalid"), std::string::npos);
}

TEST(TcpStream, ExchangesBytesWithAListener) {
  auto listener = TcpListener::listen_loopback();
  ASSERT_TRUE(listener) << listener.error();
  std::thread server([&] {
    auto peer = listener->accept(5s);
    ASSERT_TRUE(peer) << peer.error();
    std::array<char, 5> buffer{};
    std::size_t have = 0;
    while (have < buffer.size()) {
      auto got = peer->receive(std::span(buffer).subspan(have));
      ASSERT_TRUE(got && *got > 0);
      have += *got;
    }
    ASSERT_TRUE(peer->send_all(std::string(buffer.data(), buffer.size()) + " back"));
  });
  auto address = resolve_first("127.0.0.1", listener->port());
  ASSERT_TRUE(address);
  auto stream = TcpStream::connect(*address, 2s);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(stream->send_all("hello"));
  auto reply = stream->receive_to_end();
  server.join();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "hello back");
}

TEST(TcpStream, ConnectToAClosedPortFails) {
  std::uint16_t port = 0;
  {
    auto listener = TcpListener::listen_loopback();
    ASSERT_TRUE(listener);
    port = listener->port();
  }
  auto address = resolve_first("127.0.0.1", port);
  ASSERT_TRUE(address);
  EXPECT_FALSE(TcpStream::connect(*address, 2s));
  EXPECT_FALSE(TcpStream::connect(*address));
}

TEST(TcpStream, ReadTimeOutEndsASilentReceive) {
  auto listener = TcpListener::listen_loopback();
  ASSERT_TRUE(listener);
  auto address = resolve_first("127.0.0.1", listener->port());
  auto stream = TcpStream::connect(*address);
  ASSERT_TRUE(stream) << stream.error();
  auto peer = listener->accept(2s);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(stream->set_read_timeout(200ms));
  const auto start = std::chrono::steady_clock::now();
  std::array<char, 16> buffer{};
  auto got = stream->receive(buffer);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("timed out"), std::string::npos);
  EXPECT_GE(waited, 150ms);
}

TEST(TcpStream, SendToAClosedPeerFailsWithoutASignal) {
  auto listener = TcpListener::listen_loopback();
  ASSERT_TRUE(listener);
  auto stream = TcpStream::connect(*resolve_first("127.0.0.1", listener->port()));
  ASSERT_TRUE(stream);
  listener->accept(2s)->close();
  const std::string chunk(1 << 16, 'x');
  Status sent;
  for (int i = 0; i < 64 && sent; ++i) sent = stream->send_all(chunk);
  EXPECT_FALSE(sent);
}

TEST(TcpStream, ZeroTimeOutIsRefusedAndClosedStreamFails) {
  auto listener = TcpListener::listen_loopback();
  auto stream = TcpStream::connect(*resolve_first("127.0.0.1", listener->port()));
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->set_read_timeout(0ms));
  stream->close();
  EXPECT_FALSE(stream->is_open());
  EXPECT_FALSE(stream->send_all("x"));
}

TEST(TcpListener, AcceptGivesUpAfterItsTimeOut) {
  auto listener = TcpListener::listen_loopback();
  ASSERT_TRUE(listener);
  auto peer = listener->accept(50ms);
  ASSERT_FALSE(peer);
  EXPECT_NE(peer.error().find("timed out"), std::string::npos);
}

}  // namespace
}  // namespace korvi::platform::os
