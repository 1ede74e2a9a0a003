#include "platform/os/listeners.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/process.h"
#include "platform/os/tcp.h"
#include "tests/support/full_listener.h"
#include "tests/support/held_port.h"
#include "tests/support/ipv6_only_listener.h"

namespace korvi::platform::os {
namespace {

using namespace std::chrono_literals;

SocketAddress loopback(std::uint16_t port) {
  auto address = resolve_first("127.0.0.1", port);
  EXPECT_TRUE(address) << address.error();
  return address ? *address : SocketAddress();
}

std::uint16_t closed_port() {
  auto listener = TcpListener::listen_loopback();
  return listener ? listener->port() : 1;
}

TEST(TryConnect, TellsAcceptedFromTimedOutFromRefused) {
  auto listening = TcpListener::listen_loopback();
  ASSERT_TRUE(listening) << listening.error();
  EXPECT_EQ(try_connect(loopback(listening->port()), 1s), ConnectOutcome::Accepted);
  EXPECT_EQ(try_connect(loopback(closed_port()), 1s), ConnectOutcome::Failed);
  testing::FullListener squatter;
  ASSERT_TRUE(squatter.full());
  EXPECT_EQ(try_connect(loopback(squatter.port()), 1s), ConnectOutcome::TimedOut);
}

// A node child serving on PORT and host.
Command serving_child(std::uint16_t port, const std::string& host) {
  Command command;
  command.program = "node";
  command.args = {"-e", "const s = require('net').createServer(); s.listen(Number(process.env.PORT), "
                        "process.env.HOST, () => console.log('listening'));"};
  command.env_set = {{"PORT", std::to_string(port)}, {"HOST", host}};
  command.stdout_mode = Stream::Pipe;
  return command;
}

TEST(ListenersOwnedByTree, OnlyTheTreeThatHoldsTheListeningSocketOwnsIt) {
  Command sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"30"};
  auto stranger = spawn(sleeper);
  ASSERT_TRUE(stranger) << stranger.error();
  const auto self = current_process_id();

  // Our own listener: ours, not the sleeping child's.
  auto ours = TcpListener::listen_loopback();
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(listeners_owned_by_tree(loopback(ours->port()), self), true);
  EXPECT_EQ(listeners_owned_by_tree(loopback(ours->port()), stranger->id()), false);
  // Nobody listens: nobody owns it.
  EXPECT_EQ(listeners_owned_by_tree(loopback(closed_port()), self), false);

  // A child's listener, on the address itself or on either wildcard: the child's and so also
  // of our tree, never the stranger's.
  for (const char* host : {"127.0.0.1", "0.0.0.0", "::"}) {
    const std::uint16_t port = closed_port();
    auto child = spawn(serving_child(port, host));
    ASSERT_TRUE(child) << child.error();
    auto out = child->take_stdout();
    char buffer[16];
    ASSERT_TRUE(out.read(buffer)) << host;  // "listening"
    EXPECT_EQ(listeners_owned_by_tree(loopback(port), child->id()), true) << host;
    EXPECT_EQ(listeners_owned_by_tree(loopback(port), self), true) << host;
    EXPECT_EQ(listeners_owned_by_tree(loopback(port), stranger->id()), false) << host;
    EXPECT_TRUE(child->kill_tree());
  }
  EXPECT_TRUE(stranger->kill_tree());
}

// Each kind of listener as the system lists it, and which loopback address reaches it: the
// IPv6-only wildcard takes no IPv4 connection, an IPv4 listener no IPv6 one.
TEST(ListenersOnPort, ListsEachKindWithWhatAConnectionToEitherLoopbackAddressReaches) {
  // The system marks an IPv6 socket bound to one IPv6 address as IPv6-only by itself.
  struct Case {
    const char* host;
    bool ipv6;
    bool ipv6_only;
    bool from_ipv4;
    bool from_ipv6;
  };
  for (const Case& c : {Case{"127.0.0.1", false, false, true, false}, Case{"0.0.0.0", false, false, true, false},
                        Case{"::1", true, true, false, true}, Case{"::", true, false, true, true},
                        Case{"[::] IPv6 only", true, true, false, true}}) {
    std::optional<TcpListener> listener;
    std::optional<testing::Ipv6OnlyListener> v6_only;
    std::uint16_t port = 0;
    if (std::string_view(c.host).starts_with("[")) {
      v6_only.emplace();
      port = v6_only->port();
    } else {
      auto address = resolve_first(c.host, 0);
      ASSERT_TRUE(address) << address.error();
      auto opened = TcpListener::listen(*address);
      ASSERT_TRUE(opened) << c.host << ": " << opened.error();
      port = opened->port();
      listener = std::move(*opened);
    }
    ASSERT_NE(port, 0) << c.host;
    auto listed = listeners_on_port(port);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u) << c.host;
    const ListeningSocket& found = listed->front();
    EXPECT_EQ(found.port, port) << c.host;
    EXPECT_EQ(found.ipv6, c.ipv6) << c.host;
    EXPECT_EQ(found.ipv6_only, c.ipv6_only) << c.host;
    EXPECT_TRUE(found.id.known()) << c.host;
    auto ipv4 = resolve_first("127.0.0.1", port);
    auto ipv6 = resolve_first("::1", port);
    ASSERT_TRUE(ipv4 && ipv6);
    EXPECT_EQ(can_reach(found, *ipv4), c.from_ipv4) << c.host;
    EXPECT_EQ(can_reach(found, *ipv6), c.from_ipv6) << c.host;
    auto other_port = resolve_first("127.0.0.1", port == 65535 ? 1 : port + 1);
    EXPECT_FALSE(can_reach(found, *other_port)) << c.host;
    // A connection that could not reach it is one the owner check leaves to the others.
    EXPECT_EQ(listeners_owned_by_tree(*ipv4, current_process_id()), c.from_ipv4) << c.host;
  }
}

TEST(AnyListenerOnPort, SeesAListenerOfEitherFamilyOnAnyAddressAndNothingElse) {
  // Every kind of listener counts, the IPv6-only wildcard among them: a connection to
  // 127.0.0.1 on its port is refused, so only the system's tables tell of it.
  for (const char* host : {"127.0.0.1", "0.0.0.0", "::1", "::", "[::] IPv6 only"}) {
    std::optional<TcpListener> listener;
    std::optional<testing::Ipv6OnlyListener> v6_only;
    std::uint16_t port = 0;
    if (std::string_view(host).starts_with("[")) {
      v6_only.emplace();
      port = v6_only->port();
      ASSERT_NE(port, 0) << host;
      EXPECT_EQ(try_connect(loopback(port), 1s), ConnectOutcome::Failed) << host;
    } else {
      auto address = resolve_first(host, 0);
      ASSERT_TRUE(address) << address.error();
      auto opened = TcpListener::listen(*address);
      ASSERT_TRUE(opened) << host << ": " << opened.error();
      port = opened->port();
      listener = std::move(*opened);
    }
    EXPECT_EQ(any_listener_on_port(port), true) << host;
    listener.reset();
    v6_only.reset();
    EXPECT_EQ(any_listener_on_port(port), false) << host;
  }

  // The local end of a connection holds its port without listening there.
  testing::HeldPort held;
  ASSERT_NE(held.port(), 0);
  EXPECT_EQ(any_listener_on_port(held.port()), false);
}

}  // namespace
}  // namespace korvi::platform::os
