// What the shell trusts as its server: a recorded server holds while its process tree holds
// the port, and is forgotten the first time a check finds the port in other hands.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/os/process.h"
#include "platform/os/tcp.h"
#include "server_supervisor/server_trust.h"

namespace korvi {
namespace {

namespace os = platform::os;

std::string origin_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

StartedServer server_on(std::uint16_t port, os::ProcessId pid, bool ended = false) {
  return StartedServer{origin_of(port), port, pid, std::make_shared<std::atomic<bool>>(ended)};
}

// A process whose tree holds no listener of ours, for the case of a port in other hands.
struct Stranger {
  os::Process process;
  Stranger() {
    os::Command command;
    command.program = "sleep";
    command.args = {"600"};
    command.lifetime = os::Lifetime::EndsWithUs;
    auto spawned = os::spawn(command);
    EXPECT_TRUE(spawned) << spawned.error();
    if (spawned) process = std::move(*spawned);
  }
  ~Stranger() {
    (void)process.kill_tree();
    (void)process.wait();
  }
};

TEST(ServerTrust, ServerThatHoldsItsPortIsTrustedOnItsOriginOnly) {
  auto listener = os::TcpListener::listen_loopback();
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = listener->port();
  OriginCell cell;
  record_server_origin(cell, origin_of(port), server_on(port, os::current_process_id()));

  EXPECT_EQ(judge_server_load(cell, origin_of(port) + "/app?x=1"), ServerLoad::Trusted);
  const std::string others[] = {"korvi://localhost/index.html", "http://localhost:" + std::to_string(port) + "/",
                                origin_of(port == 65535 ? 1 : port + 1) + "/", "not a url", "about:blank"};
  for (const std::string& url : others) {
    EXPECT_EQ(judge_server_load(cell, url), ServerLoad::Other) << url;
  }
  EXPECT_TRUE(confirm_server_port(cell, port));
  EXPECT_FALSE(confirm_server_port(cell, port == 1 ? 2 : port - 1));
  EXPECT_EQ(recorded_port(cell), port);
  EXPECT_EQ(recorded_origin(cell), origin_of(port));
}

// A server that closed its listener and runs on, with another program (here: one whose tree
// we are not in) or nobody on the port: refused and forgotten, so that the grants and the
// credential pull stop at once too.
TEST(ServerTrust, PortInOtherHandsOrUnheldForgetsTheServer) {
  Stranger stranger;
  ASSERT_NE(stranger.process.id(), 0u);
  auto listener = os::TcpListener::listen_loopback();
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = listener->port();

  struct Case {
    const char* what;
    bool listening;
    bool by_load;
  };
  for (const Case& c : {Case{"another tree listens, judged by a load", true, true},
                        Case{"another tree listens, judged by the pull", true, false},
                        Case{"nobody listens", false, true}}) {
    std::uint16_t at = port;
    if (!c.listening) {
      auto gone = os::TcpListener::listen_loopback();
      ASSERT_TRUE(gone);
      at = gone->port();
    }
    OriginCell cell;
    record_server_origin(cell, origin_of(at), server_on(at, c.listening ? stranger.process.id() : os::current_process_id()));
    if (c.by_load) {
      EXPECT_EQ(judge_server_load(cell, origin_of(at) + "/"), ServerLoad::Refused) << c.what;
    } else {
      EXPECT_FALSE(confirm_server_port(cell, at)) << c.what;
    }
    EXPECT_EQ(recorded_origin(cell), std::nullopt) << c.what;
    EXPECT_EQ(recorded_port(cell), std::nullopt) << c.what;
    EXPECT_EQ(judge_server_load(cell, origin_of(at) + "/"), ServerLoad::Other) << c.what;
  }
}

TEST(ServerTrust, EndedServerIsNeverRecordedAndAnotherServersEndKeepsTheRecord) {
  auto listener = os::TcpListener::listen_loopback();
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = listener->port();
  OriginCell cell;
  record_server_origin(cell, origin_of(port), server_on(port, os::current_process_id(), /*ended=*/true));
  EXPECT_EQ(recorded_origin(cell), std::nullopt);
  EXPECT_EQ(recorded_port(cell), std::nullopt);

  const StartedServer running = server_on(port, os::current_process_id());
  record_server_origin(cell, origin_of(port), running);
  forget_server_origin(cell, server_on(port, os::current_process_id()).ended);
  EXPECT_EQ(recorded_port(cell), port);
  forget_server_origin(cell, running.ended);
  EXPECT_EQ(recorded_port(cell), std::nullopt);
}

}  // namespace
}  // namespace korvi
