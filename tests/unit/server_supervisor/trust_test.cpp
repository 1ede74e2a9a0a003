// What the shell trusts as its server: a recorded server holds while its process tree holds
// the listeners that a connection to its port can reach, and is forgotten the first time a
// check finds one in other hands; a loss of a shown server is told once, unless we stopped it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "platform/os/tcp.h"
#include "server_supervisor/server_trust.h"
#include "tests/support/ipv6_only_listener.h"
#include "tests/support/listening_child.h"
#include "tests/support/shared_port_listener.h"

namespace korvi {
namespace {

namespace os = platform::os;
using testing::ListeningChild;

std::string origin_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }
std::string localhost_page(std::uint16_t port) { return "http://localhost:" + std::to_string(port) + "/pane"; }

StartedServer server_on(std::uint16_t port, os::ProcessId pid, bool ended = false) {
  return StartedServer{origin_of(port), port, pid, std::make_shared<std::atomic<bool>>(ended)};
}

std::uint16_t free_port() {
  auto listener = os::TcpListener::listen_loopback();
  return listener ? listener->port() : 0;
}

// A cell with the server recorded and every loss it tells kept.
struct Recorded {
  OriginCell cell;
  std::vector<ServerLoss> losses;
  StartedServer server;
  Recorded(std::uint16_t port, os::ProcessId pid) : server(server_on(port, pid)) {
    cell.on_loss = [this](const ServerLoss& loss) { losses.push_back(loss); };
    record_server_origin(cell, origin_of(port), server);
  }
};

TEST(ServerTrust, ServerThatHoldsItsPortIsTrustedOnItsOriginOnly) {
  const std::uint16_t port = free_port();
  ListeningChild server(port, "127.0.0.1");
  ASSERT_TRUE(server.listening());
  Recorded recorded(port, server.id());

  EXPECT_EQ(judge_server_load(recorded.cell, origin_of(port) + "/app?x=1"), ServerLoad::Trusted);
  const std::string others[] = {"korvi://localhost/index.html", localhost_page(port),
                                origin_of(port == 65535 ? 1 : port + 1) + "/", "not a url", "about:blank"};
  for (const std::string& url : others) {
    EXPECT_EQ(judge_server_load(recorded.cell, url), ServerLoad::Other) << url;
  }
  EXPECT_TRUE(confirm_server_port(recorded.cell, port));
  EXPECT_FALSE(confirm_server_port(recorded.cell, port == 1 ? 2 : port - 1));
  EXPECT_EQ(recorded_port(recorded.cell), port);
  EXPECT_EQ(recorded_origin(recorded.cell), origin_of(port));
  EXPECT_TRUE(recorded.losses.empty());
}

// A server that closed its listener and runs on, with another program or nobody on the port:
// refused and forgotten, so that the grants and the credential commands stop at once too; a
// shown server's loss is told as a lost port.
TEST(ServerTrust, PortInOtherHandsOrUnheldForgetsTheServer) {
  struct Case {
    const char* what;
    bool taken;
    bool by_load;
    bool shown;
  };
  for (const Case& c : {Case{"another program listens, judged by a load", true, true, true},
                        Case{"another program listens, judged by the credential check", true, false, true},
                        Case{"nobody listens, not shown yet", false, true, false}}) {
    const std::uint16_t port = free_port();
    ListeningChild server(port, "127.0.0.1");
    ASSERT_TRUE(server.listening()) << c.what;
    Recorded recorded(port, server.id());
    if (c.shown) {
      ASSERT_TRUE(mark_server_shown(recorded.cell, recorded.server.ended));
    }
    ASSERT_TRUE(server.close_listeners()) << c.what;
    std::optional<os::TcpListener> stranger;
    if (c.taken) {
      auto address = os::resolve_first("127.0.0.1", port);
      ASSERT_TRUE(address);
      auto bound = os::TcpListener::listen(*address);
      ASSERT_TRUE(bound) << bound.error();
      stranger = std::move(*bound);
    }
    if (c.by_load) {
      EXPECT_EQ(judge_server_load(recorded.cell, origin_of(port) + "/"), ServerLoad::Refused) << c.what;
    } else {
      EXPECT_FALSE(confirm_server_port(recorded.cell, port)) << c.what;
    }
    EXPECT_EQ(recorded_origin(recorded.cell), std::nullopt) << c.what;
    EXPECT_EQ(recorded_port(recorded.cell), std::nullopt) << c.what;
    EXPECT_EQ(judge_server_load(recorded.cell, origin_of(port) + "/"), ServerLoad::Other) << c.what;
    EXPECT_FALSE(mark_server_shown(recorded.cell, recorded.server.ended)) << c.what;
    if (c.shown) {
      ASSERT_EQ(recorded.losses.size(), 1u) << c.what;
      EXPECT_EQ(recorded.losses[0].cause, ServerLossCause::PortLost) << c.what;
      EXPECT_EQ(recorded.losses[0].port, port) << c.what;
    } else {
      EXPECT_TRUE(recorded.losses.empty()) << c.what;
    }
  }
}

// Only a listener that a connection to 127.0.0.1 can reach decides: an IPv6-only wildcard of
// another program, as nginx's "listen [::]:P" makes one, takes no such connection.
TEST(ServerTrust, IpvSixOnlyListenerOfAnotherProgramLeavesTheServerTrusted) {
  const std::uint16_t port = free_port();
  ListeningChild server(port, "127.0.0.1");
  ASSERT_TRUE(server.listening());
  Recorded recorded(port, server.id());
  testing::Ipv6OnlyListener stranger(port);
  ASSERT_EQ(stranger.port(), port);
  EXPECT_EQ(judge_server_load(recorded.cell, origin_of(port) + "/"), ServerLoad::Trusted);
  EXPECT_TRUE(confirm_server_port(recorded.cell, port));
  EXPECT_EQ(grant_port(recorded.cell, origin_of(port) + "/"), port);
}

// A page at localhost may have come over [::1]: its grants hold only while every listener that
// either address reaches is the server's. A stranger there leaves the server's own origin alone.
TEST(ServerTrust, LocalhostPageHoldsTheGrantsOnlyWhileBothLoopbackAddressesAreTheServers) {
  const std::uint16_t port = free_port();
  ListeningChild server(port, "127.0.0.1");
  ASSERT_TRUE(server.listening());
  Recorded recorded(port, server.id());
  EXPECT_EQ(grant_port(recorded.cell, localhost_page(port)), port);
  EXPECT_EQ(grant_port(recorded.cell, "korvi://localhost/index.html"), port);
  {
    auto address = os::resolve_first("::1", port);
    ASSERT_TRUE(address) << address.error();
    auto stranger = os::TcpListener::listen(*address);
    ASSERT_TRUE(stranger) << stranger.error();
    EXPECT_EQ(grant_port(recorded.cell, localhost_page(port)), std::nullopt);
    EXPECT_EQ(grant_port(recorded.cell, "http://localhost:" + std::to_string(port)), std::nullopt);
    EXPECT_EQ(grant_port(recorded.cell, origin_of(port) + "/"), port);
    EXPECT_EQ(judge_server_load(recorded.cell, origin_of(port) + "/"), ServerLoad::Trusted);
  }
  EXPECT_EQ(grant_port(recorded.cell, localhost_page(port)), port);
  EXPECT_TRUE(recorded.losses.empty());

  // A server of both families holds both addresses itself.
  const std::uint16_t both = free_port();
  ListeningChild dual(both, "::");
  ASSERT_TRUE(dual.listening());
  Recorded dual_recorded(both, dual.id());
  EXPECT_EQ(grant_port(dual_recorded.cell, localhost_page(both)), both);
}

// The port is the server's only while it has held it without a break: a listener it opens
// beside one that stays is its own, while one it opened after its last went may have been
// preceded by another program's, which answered whatever the server's pages asked for then.
TEST(ServerTrust, AServerThatLetItsPortGoIsLostThoughItHoldsItAgain) {
  struct Case {
    const char* what;
    bool (*change)(ListeningChild&);
    bool trusted;
  };
  const Case cases[] = {
      {"closed its listener and listened again on its port",
       [](ListeningChild& child) { return child.close_listeners() && child.listen_again(); }, false},
      {"opened a further listener on [::1] beside its first",
       [](ListeningChild& child) { return child.listen_on_ipv6_loopback(); }, true},
  };
  for (const Case& c : cases) {
    const std::uint16_t port = free_port();
    ListeningChild server(port, "127.0.0.1");
    ASSERT_TRUE(server.listening()) << c.what;
    Recorded recorded(port, server.id());
    ASSERT_TRUE(mark_server_shown(recorded.cell, recorded.server.ended)) << c.what;
    ASSERT_TRUE(c.change(server)) << c.what;
    EXPECT_EQ(confirm_server_port(recorded.cell, port), c.trusted) << c.what;
    EXPECT_EQ(judge_server_load(recorded.cell, origin_of(port) + "/"), c.trusted ? ServerLoad::Trusted : ServerLoad::Other)
        << c.what;
    if (c.trusted) {
      EXPECT_EQ(grant_port(recorded.cell, localhost_page(port)), port) << c.what;
      EXPECT_TRUE(recorded.losses.empty()) << c.what;
    } else {
      EXPECT_EQ(recorded_port(recorded.cell), std::nullopt) << c.what;
      ASSERT_EQ(recorded.losses.size(), 1u) << c.what;
      EXPECT_EQ(recorded.losses[0].cause, ServerLossCause::PortLost) << c.what;
    }
  }
}

// Several listeners on one address (SO_REUSEPORT), here of the test's own process standing for
// the server: one that stays carries the trust over to those opened beside it.
TEST(ServerTrust, ListenersOpenedBesideOneThatStaysCarryTheTrustOn) {
  const std::uint16_t port = free_port();
  std::optional<testing::SharedPortListener> first(std::in_place, port);
  ASSERT_TRUE(first->listening());
  Recorded recorded(port, os::current_process_id());
  ASSERT_TRUE(mark_server_shown(recorded.cell, recorded.server.ended));
  std::optional<testing::SharedPortListener> second(std::in_place, port);
  ASSERT_TRUE(second->listening());
  EXPECT_TRUE(confirm_server_port(recorded.cell, port));
  first.reset();
  EXPECT_TRUE(confirm_server_port(recorded.cell, port));
  // The last of those it was seen with goes; the one that comes after it may follow anyone's.
  second.reset();
  testing::SharedPortListener third(port);
  ASSERT_TRUE(third.listening());
  EXPECT_FALSE(confirm_server_port(recorded.cell, port));
  ASSERT_EQ(recorded.losses.size(), 1u);
  EXPECT_EQ(recorded.losses[0].cause, ServerLossCause::PortLost);
}

// A check may find the port empty before the server's waiter has seen it end (its flag is not
// set here): the user is told that it ended, not that it lost its port.
TEST(ServerTrust, AServerThatDiedIsToldAsEndedThoughACheckFoundItsPortEmptyFirst) {
  const std::uint16_t port = free_port();
  ListeningChild server(port, "127.0.0.1");
  ASSERT_TRUE(server.listening());
  Recorded recorded(port, server.id());
  ASSERT_TRUE(mark_server_shown(recorded.cell, recorded.server.ended));
  ASSERT_TRUE(server.die_unwaited());
  EXPECT_FALSE(confirm_server_port(recorded.cell, port));
  ASSERT_EQ(recorded.losses.size(), 1u);
  EXPECT_EQ(recorded.losses[0].cause, ServerLossCause::Ended);
  EXPECT_EQ(recorded.losses[0].port, port);
  EXPECT_EQ(recorded.losses[0].origin, origin_of(port));
  EXPECT_EQ(recorded.losses[0].server, recorded.server.ended);
}

TEST(ServerTrust, AnEndedServersRecordNeverClearsANewerServer) {
  const std::uint16_t port = free_port();
  ListeningChild server(port, "127.0.0.1");
  ASSERT_TRUE(server.listening());
  OriginCell cell;
  record_server_origin(cell, origin_of(port), server_on(port, server.id(), /*ended=*/true));
  EXPECT_EQ(recorded_origin(cell), std::nullopt);

  // A late record of an earlier boot's server, which has ended, after a newer one's.
  const StartedServer running = server_on(port, server.id());
  record_server_origin(cell, origin_of(port), running);
  record_server_origin(cell, origin_of(port), server_on(port, server.id(), /*ended=*/true));
  EXPECT_EQ(recorded_port(cell), port);
  forget_server_origin(cell, server_on(port, server.id()).ended);
  EXPECT_EQ(recorded_port(cell), port);

  // Its own late record, once it has ended, clears it.
  const auto flag = std::const_pointer_cast<std::atomic<bool>>(running.ended);
  flag->store(true);
  record_server_origin(cell, origin_of(port), running);
  EXPECT_EQ(recorded_port(cell), std::nullopt);
}

TEST(ServerTrust, ALossIsToldOnceForAShownServerAndNeverForOneWeStopped) {
  const std::uint16_t port = free_port();
  ListeningChild server(port, "127.0.0.1");
  ASSERT_TRUE(server.listening());
  struct Case {
    const char* what;
    ForgetCause cause;
    bool shown;
    std::optional<ServerLossCause> told;
  };
  for (const Case& c : {Case{"ended after it was shown", ForgetCause::Ended, true, ServerLossCause::Ended},
                        Case{"stopped by us", ForgetCause::Stopped, true, std::nullopt},
                        Case{"ended before it was shown", ForgetCause::Ended, false, std::nullopt}}) {
    Recorded recorded(port, server.id());
    if (c.shown) {
      ASSERT_TRUE(mark_server_shown(recorded.cell, recorded.server.ended)) << c.what;
    }
    forget_server_origin(recorded.cell, recorded.server.ended, c.cause);
    forget_server_origin(recorded.cell, recorded.server.ended, c.cause);
    EXPECT_EQ(recorded_port(recorded.cell), std::nullopt) << c.what;
    if (c.told) {
      ASSERT_EQ(recorded.losses.size(), 1u) << c.what;
      EXPECT_EQ(recorded.losses[0].cause, *c.told) << c.what;
      EXPECT_EQ(recorded.losses[0].port, port) << c.what;
    } else {
      EXPECT_TRUE(recorded.losses.empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace korvi
