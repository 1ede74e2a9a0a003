// Time-outs of the Windows sockets, beside the shared TCP tests.
#include "platform/os/tcp.h"

#include "platform/os/listeners.h"
#include "platform/os/paths.h"
#include "platform/os/process.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace korvi::platform::os {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener whose queue of connections not yet accepted holds one at most: once it is full,
// the system drops further connection requests unanswered.
class FullBacklog {
 public:
  // Binds to port 0 on loopback so the system picks a free port, then reads it back; if any step
  // fails, port_ stays 0, which the test rejects.
  FullBacklog() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // The three calls run in order, each only if the one before succeeded; getsockname overwrites
    // `address` with the chosen port.
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(socket_, 0) == 0 &&
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~FullBacklog() { ::closesocket(socket_); }
  std::uint16_t port() const { return port_; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

// Connects again and again until the backlog is full; the first connect that fails must be a
// time-out of about 300 ms.
TEST(TcpTimeouts, ConnectGivesUpAfterItsTimeOut) {
  auto address = resolve_first("127.0.0.1", 0);  // starts Winsock for the raw listener too
  ASSERT_TRUE(address);
  FullBacklog listener;
  ASSERT_NE(listener.port(), 0);
  address = resolve_first("127.0.0.1", listener.port());
  // Keeps each successful connection open so that it goes on holding its place in the listener's
  // queue.
  std::vector<TcpStream> queued;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto start = Clock::now();
    auto stream = TcpStream::connect(*address, 300ms);
    const auto waited = Clock::now() - start;
    if (stream) {
      queued.push_back(std::move(*stream));
      continue;
    }
    // Whatever the failure, a 300 ms time-out must not turn into a wait of seconds.
    EXPECT_LT(waited, 3s);
    if (stream.error() != "connect: timed out") {
      GTEST_SKIP() << "this system refuses instead of dropping: " << stream.error();
    }
    // 250 ms leaves 50 ms of slack under the 300 ms time-out for timer coarseness.
    EXPECT_GE(waited, 250ms);
    return;
  }
  FAIL() << "a listener that accepts nothing took 8 connections";
}

// The peer is accepted but never reads, so the send buffers fill and the 200 ms write time-out
// must end the send.
TEST(TcpTimeouts, WriteTimeOutEndsASendThePeerDoesNotRead) {
  auto listener = TcpListener::listen_loopback();
  ASSERT_TRUE(listener) << listener.error();
  auto stream = TcpStream::connect(*resolve_first("127.0.0.1", listener->port()), 2s);
  ASSERT_TRUE(stream) << stream.error();
  auto peer = listener->accept(2s);
  ASSERT_TRUE(peer) << peer.error();
  ASSERT_TRUE(stream->set_write_timeout(200ms));
  // 1 << 20 is 1,048,576 bytes, so 256 rounds offer 256 MiB.
  const std::string chunk(1 << 20, 'x');
  // A default Status is success, so the loop runs until a send fails or 256 rounds pass.
  Status sent;
  const auto start = Clock::now();
  for (int i = 0; i < 256 && sent; ++i) sent = stream->send_all(chunk);
  ASSERT_FALSE(sent) << "256 MiB went into a peer that reads nothing";
  EXPECT_EQ(sent.error(), "send: timed out");
  EXPECT_LT(Clock::now() - start, 30s);
}

// The port comes from a listener closed at the end of the block, so nothing listens there when the
// connect runs.
TEST(TcpTimeouts, ConnectToAClosedPortNamesTheFailure) {
  std::uint16_t port = 0;
  {
    auto listener = TcpListener::listen_loopback();
    ASSERT_TRUE(listener);
    port = listener->port();
  }
  auto address = resolve_first("127.0.0.1", port);
  auto stream = TcpStream::connect(*address, 5s);
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().starts_with("connect: ")) << stream.error();
  // A closed port must give a different error than a time-out, even with the long 5 s allowance.
  EXPECT_NE(stream.error(), "connect: timed out");
}

// The current process owns the listener, a spawned child that never opened it does not, and after
// closing nobody does.
TEST(ListenersOwnedByTree, OnlyTheTreeThatHoldsTheListeningSocketOwnsIt) {
  auto listener = TcpListener::listen_loopback();
  ASSERT_TRUE(listener) << listener.error();
  const auto address = resolve_first("127.0.0.1", listener->port());
  ASSERT_TRUE(address);
  Command sleeper;
  sleeper.program = executable_path()->parent_path() / "korvi_win32_child.exe";
  sleeper.args = {"sleep", "30000"};
  auto stranger = spawn(sleeper);
  ASSERT_TRUE(stranger) << stranger.error();
  auto ours = listeners_owned_by_tree(*address, current_process_id());
  // When the owner cannot be found, the child is killed first so it does not outlive the skipped
  // test.
  if (!ours && ours.error() == kListenerOwnerUnknown) {
    (void)stranger->kill_tree();
    GTEST_SKIP() << ours.error();
  }
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_TRUE(*ours);
  auto theirs = listeners_owned_by_tree(*address, stranger->id());
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_FALSE(*theirs);
  const std::uint16_t closed = listener->port();
  // Replacing the listener with a default-constructed one closes the listening socket before the
  // next check.
  listener = Result<TcpListener>(TcpListener());
  auto nobody = listeners_owned_by_tree(*resolve_first("127.0.0.1", closed), current_process_id());
  ASSERT_TRUE(nobody) << nobody.error();
  EXPECT_FALSE(*nobody);
  EXPECT_TRUE(stranger->kill_tree());
}

TEST(AnyListenerOnPort, SeesAListenerOfEitherFamilyOnAnyAddress) {
  // Every family and address counts, [::] among them: on Windows a socket there takes IPv6
  // connections only unless it asks otherwise, so a connection to 127.0.0.1 cannot tell of it.
  for (const char* host : {"127.0.0.1", "0.0.0.0", "::1", "::"}) {
    auto address = resolve_first(host, 0);
    ASSERT_TRUE(address) << address.error();
    auto listener = TcpListener::listen(*address);
    ASSERT_TRUE(listener) << host << ": " << listener.error();
    const std::uint16_t port = listener->port();
    EXPECT_EQ(any_listener_on_port(port), true) << host;
    listener = Result<TcpListener>(TcpListener());
    EXPECT_EQ(any_listener_on_port(port), false) << host;
  }
}

}  // namespace
}  // namespace korvi::platform::os
