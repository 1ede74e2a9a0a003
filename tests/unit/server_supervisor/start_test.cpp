/*
 * Runs start_server and stop_server against small node scripts and checks what the started child
 * sees, which port it lands on, and how each failure is reported. The fixture makes a scratch
 * directory named by this process's pid, and the child sees that path as KORVI_DEFAULT_CWD.
 * config_for builds a config for one script, with a port that was free a moment earlier. Each
 * script writes a JSON report. Tests read it back, then use its pids to check that the server and
 * any grandchild end when the supervisor stops, fails or is destroyed. Ports are held busy by
 * plain loopback listeners or by the support types that fill an accept queue, hold a connection
 * end, or listen for IPv6 only.
 */
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/os/tcp.h"
#include "server_supervisor/server_supervisor.h"
#include "tests/support/full_listener.h"
#include "tests/support/held_port.h"
#include "tests/support/ipv6_only_listener.h"
#include "tests/support/node_child.h"
#include "tests/support/process_checks.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
namespace os = platform::os;
using korvi::testing::ends_within;
using korvi::testing::ScopedEnv;
using korvi::testing::system_node;

// The child must find this exact value in KORVI_SHELL_TOKEN.
constexpr std::string_view kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A port nothing listens on right now.
std::uint16_t unused_port() {
  // Binding without a port lets the system pick an ephemeral one.
  auto listener = os::TcpListener::listen_loopback();
  EXPECT_TRUE(listener) << listener.error();
  // The listener closes on return, so the port is free again but nothing reserves it. Another
  // program may take it before the caller does. Returns 0 if the bind failed.
  return listener ? listener->port() : 0;
}

// Listeners on `count` consecutive ports from somewhere in the ephemeral range.
std::vector<os::TcpListener> busy_run(std::uint16_t count, std::uint16_t& first) {
  // Each try starts from a fresh ephemeral port. After 50 failed tries it gives up and returns an
  // empty vector, and the caller's size check then fails.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Clearing the low five bits rounds down to a multiple of 32. For example, 50003 becomes
    // 49984, which moves the run away from the exact port the system just handed out.
    first = static_cast<std::uint16_t>(unused_port() & ~std::uint16_t{31});
    // This skips privileged ports and any run that would pass 65535. The comparison is done in
    // int, so for example 65520 + 20 = 65540 is rejected rather than wrapping.
    if (first < 1024 || first + count > 65536) continue;
    std::vector<os::TcpListener> held;
    for (std::uint16_t k = 0; k < count; ++k) {
      auto listener = os::TcpListener::listen_loopback(static_cast<std::uint16_t>(first + k));
      // If any port in the run is taken, the partial run is dropped and its listeners close when
      // held goes out of scope.
      if (!listener) break;
      held.push_back(std::move(*listener));
    }
    if (held.size() == count) return held;
  }
  return {};
}

class StartServerTest : public ::testing::Test {
 protected:
  // The test cannot run without node, so it fails at once instead of timing out on a spawn.
  void SetUp() override {
    node_ = system_node();
    ASSERT_FALSE(node_.empty()) << "node is not on PATH";
    dir_ = fs::temp_directory_path() / ("korvi-start-" + std::to_string(::getpid()));
    // This removes what an earlier run with the same pid may have left behind, such as a stale
    // report.json that a test would otherwise read as fresh.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  SupervisorConfig config_for(const char* server, std::optional<std::string> credential = std::nullopt) {
    ScopedEnv cwd("KORVI_DEFAULT_CWD", dir_.native());
    // KORVI_DEFAULT_CWD is set only for the duration of this call. The first test expects the
    // child to see dir_ there anyway.
    auto config = build_supervisor_config(fs::path(KORVI_TEST_SERVERS) / server, node_, credential);
    // A port chosen this way is free now but is not held. Tests that need a particular port
    // overwrite it after this call.
    config.port = unused_port();
    return config;
  }

  // What a test server reported about itself.
  nlohmann::json report() { return korvi::testing::json_when_written(report_path()); }
  fs::path report_path() const { return dir_ / "report.json"; }

  fs::path node_;
  fs::path dir_;
};

TEST_F(StartServerTest, StartedServerSeesItsArgumentsEnvironmentAndDirectory) {
  // The file sits in dir_, and the child is expected to load it through the --env-file-if-exists
  // flag that the supervisor adds, checked further down.
  std::ofstream(dir_ / ".env.local") << "KORVI_TEST_FROM_ENV_FILE=yes\n";
  ScopedEnv report_env("KORVI_TEST_REPORT", report_path().native());
  // This is set in the shell's own environment so the test can check that the child does not
  // inherit it.
  ScopedEnv electron("ELECTRON_RUN_AS_NODE", "1");
  const auto config = config_for("answering.js", "stored-secret");
  ServerSupervisor supervisor;

  // The port was free, so the server should start on exactly that port, with no search.
  auto started = start_server(supervisor, config, kToken);
  ASSERT_TRUE(started) << start_error_detail(started.error());
  EXPECT_EQ(started->port, config.port);
  EXPECT_EQ(started->url, "http://127.0.0.1:" + std::to_string(config.port));
  EXPECT_EQ(supervisor.port, config.port);
  ASSERT_TRUE(supervisor.child);

  const auto seen = report();
  ASSERT_TRUE(seen.is_object());
  const auto& env = seen["env"];
  EXPECT_EQ(env["PORT"], std::to_string(config.port));
  EXPECT_EQ(env["HOSTNAME"], "127.0.0.1");
  EXPECT_EQ(env["KORVI_AUTOSTART"], "1");
  EXPECT_EQ(env["KORVI_DESKTOP"], "1");
  EXPECT_EQ(env["KORVI_DESKTOP_RELEASE"], "1");
  EXPECT_EQ(env["KORVI_SHELL_TOKEN"], kToken);
  EXPECT_EQ(env["KORVI_SHELL_PID"], std::to_string(::getpid()));
  EXPECT_EQ(env["KORVI_NODE_BIN"], node_.native());
  EXPECT_EQ(env["KORVI_DEFAULT_CWD"], dir_.native());
  EXPECT_EQ(env["KORVI_DESKTOP_CREDENTIAL"], "stored-secret");
  EXPECT_EQ(env["KORVI_TEST_FROM_ENV_FILE"], "yes");
  // The variable was set in this process, yet the child must not see it.
  EXPECT_FALSE(env.contains("ELECTRON_RUN_AS_NODE"));
  EXPECT_EQ(seen["execArgv"], nlohmann::json::array({"--env-file-if-exists=" + (dir_ / ".env.local").native()}));
  // The child runs in the directory of the server scripts, not in dir_.
  EXPECT_EQ(seen["cwd"], fs::path(KORVI_TEST_SERVERS).native());

  // The pid is read before the stop, because after it the supervisor no longer holds the child.
  const int pid = seen["pid"];
  stop_server(supervisor);
  EXPECT_FALSE(supervisor.child);
  EXPECT_FALSE(supervisor.port);
  EXPECT_TRUE(ends_within(pid, std::chrono::seconds(5)));
}

TEST_F(StartServerTest, BusyPortMovesToTheNext) {
  // A port is busy when a connection to it is accepted, and also when it times out: a
  // listener whose accept queue is full does not refuse, it lets the connection wait. One
  // that refuses is busy too while the local end of a connection holds it, since the server
  // could not listen there, and while another program listens on it for IPv6 only, since
  // the readiness check would take that listener for a stranger who may answer in our place.
  enum class Holder { Accepting, FullQueue, ConnectionEnd, Ipv6Only };
  // The holders live inside the loop body, so each iteration's port is released before the next
  // kind is tried.
  for (const Holder holder : {Holder::Accepting, Holder::FullQueue, Holder::ConnectionEnd, Holder::Ipv6Only}) {
    const int which = static_cast<int>(holder);
    std::optional<os::TcpListener> accepting;
    std::optional<korvi::testing::FullListener> squatting;
    std::optional<korvi::testing::HeldPort> held;
    std::optional<korvi::testing::Ipv6OnlyListener> v6_only;
    std::uint16_t first = 0;
    if (holder == Holder::Ipv6Only) {
      v6_only.emplace();
      first = v6_only->port();
      ASSERT_NE(first, 0);
      // This connect must fail, which proves the IPv6 listener does not take IPv4 loopback
      // connections. The start must still treat the port as busy.
      ASSERT_EQ(os::try_connect(*os::resolve_first("127.0.0.1", first), std::chrono::seconds(1)),
                os::ConnectOutcome::Failed);
    } else if (holder == Holder::FullQueue) {
      squatting.emplace();
      ASSERT_TRUE(squatting->full());
      first = squatting->port();
    } else if (holder == Holder::ConnectionEnd) {
      held.emplace();
      first = held->port();
      ASSERT_NE(first, 0);
      // The held connection end refuses connections, so only the bound local end makes this port
      // busy.
      ASSERT_EQ(os::try_connect(*os::resolve_first("127.0.0.1", first), std::chrono::seconds(1)),
                os::ConnectOutcome::Failed);
    } else {
      auto listener = os::TcpListener::listen_loopback();
      ASSERT_TRUE(listener);
      first = listener->port();
      accepting = std::move(*listener);
    }
    // The temporary listener on first + 1 closes at the end of this expression, so the test only
    // confirms that the next port was free a moment ago. Port 65535 has no next port, so the test
    // is skipped.
    if (first == 65535 || !os::TcpListener::listen_loopback(first + 1)) GTEST_SKIP() << "next port taken";
    auto config = config_for("answering.js");
    config.port = first;
    ServerSupervisor supervisor;
    auto started = start_server(supervisor, config, kToken);
    // which is 0 to 3, in the order of Holder, to tell the cases apart in a failure message.
    ASSERT_TRUE(started) << which << ": " << start_error_detail(started.error());
    EXPECT_EQ(started->port, first + 1) << which;
    EXPECT_EQ(started->url, "http://127.0.0.1:" + std::to_string(first + 1)) << which;
    EXPECT_EQ(supervisor.port, first + 1) << which;
  }
}

TEST_F(StartServerTest, ProgramThatTakesThePortIsNeverTheServer) {
  // The port was free at the test; another program bound it before the server could, and
  // answers the probe while the server is still running. The server's own exit decides.
  ScopedEnv report_env("KORVI_TEST_REPORT", report_path().native());
  ServerSupervisor supervisor;
  auto started = start_server(supervisor, config_for("squatted.js"), kToken);
  // The script writes the squatter's pid beside its report. If the file is missing, squatter stays
  // 0 and nothing is killed.
  std::ifstream squatter_pid(report_path().native() + ".squatter");
  int squatter = 0;
  squatter_pid >> squatter;
  // The squatter is killed before any assertion, so a failed assertion cannot leave it running.
  if (squatter > 0) ::kill(squatter, SIGKILL);
  ASSERT_FALSE(started) << "the program on the port was taken for the server: " << started->url;
  ASSERT_TRUE(std::holds_alternative<ExitedBeforeReady>(started.error()));
  const auto& exited = std::get<ExitedBeforeReady>(started.error());
  EXPECT_EQ(exited.exit_code, 1);
  EXPECT_EQ(exited.stderr_tail, "cannot listen: EADDRINUSE\n");
  EXPECT_FALSE(supervisor.child);
  EXPECT_FALSE(supervisor.port);
}

TEST_F(StartServerTest, ServerThatEndsLeavesNoPortAndIsReportedOnceWithHowItEnded) {
  ScopedEnv report_env("KORVI_TEST_REPORT", report_path().native());
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<ServerEnded, ServerEnd>> ends;
  ServerSupervisor supervisor;
  // The callback may run on another thread than the test, so each end is pushed under the mutex
  // and the waiter is woken.
  supervisor.on_server_end = [&](const ServerEnded& server, ServerEnd how) {
    std::lock_guard lock(mutex);
    ends.emplace_back(server, how);
    changed.notify_all();
  };
  const auto wait_for_ends = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    // This waits up to 30 seconds for at least count ends. It returns false on timeout, so a
    // callback that is never made fails the test instead of hanging it.
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return ends.size() >= count; });
  };
  auto started = start_server(supervisor, config_for("answering.js"), kToken);
  ASSERT_TRUE(started) << start_error_detail(started.error());
  EXPECT_EQ(running_port(supervisor), started->port);
  // ended is a shared flag that the supervisor sets once the child has ended.
  EXPECT_FALSE(started->ended->load());
  const auto seen = report();
  ASSERT_TRUE(seen.is_object());

  // Killed from outside, as a crash would end it: nobody asks the supervisor anything.
  ::kill(seen["pid"].get<int>(), SIGKILL);
  ASSERT_TRUE(wait_for_ends(1));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(ends.size(), 1u);
    // The end is matched to this start by comparing it with the same shared flag.
    EXPECT_EQ(ends[0].first, started->ended);
    EXPECT_EQ(ends[0].second, ServerEnd::Ended);
  }
  EXPECT_TRUE(started->ended->load());
  EXPECT_FALSE(running_port(supervisor));
  // After an end that was already reported, stopping only clears the record; the count of 2
  // checked later shows this end is not reported again.
  stop_server(supervisor);
  EXPECT_FALSE(supervisor.child);

  // A server we stop ends as stopped, whoever waits for it.
  auto again = start_server(supervisor, config_for("answering.js"), kToken);
  ASSERT_TRUE(again) << start_error_detail(again.error());
  stop_server(supervisor);
  ASSERT_TRUE(wait_for_ends(2));
  std::lock_guard lock(mutex);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[1].first, again->ended);
  // A stop by the supervisor is reported as Stopped, not Ended.
  EXPECT_EQ(ends[1].second, ServerEnd::Stopped);
}

TEST_F(StartServerTest, TwentyBusyPortsIsNoFreePort) {
  std::uint16_t first = 0;
  const auto held = busy_run(20, first);
  // If busy_run used up all 50 tries, this fails here instead of testing against a partial run.
  ASSERT_EQ(held.size(), 20u);
  auto config = config_for("answering.js");
  config.port = first;
  ServerSupervisor supervisor;
  auto started = start_server(supervisor, config, kToken);
  ASSERT_FALSE(started);
  ASSERT_TRUE(std::holds_alternative<NoFreePort>(started.error()));
  // The test expects the default search to give up within these 20 ports, and from_port names
  // where the search began.
  EXPECT_EQ(std::get<NoFreePort>(started.error()).from_port, first);
  EXPECT_FALSE(supervisor.port);
  EXPECT_FALSE(supervisor.child);
}

TEST_F(StartServerTest, PortZeroIsNoCandidate) {
  // A server given port 0 would listen wherever the system puts it, and nobody would find it.
  auto config = config_for("answering.js");
  config.port = 0;
  // With a single attempt only port 0 is a candidate. Without the check, the script would start on
  // a system-chosen port, and the 5 second timeout bounds that wait.
  config.port_attempts = 1;
  config.ready_timeout_ms = 5000;
  ServerSupervisor supervisor;
  auto started = start_server(supervisor, config, kToken);
  ASSERT_FALSE(started) << "started on port " << started->port;
  ASSERT_TRUE(std::holds_alternative<NoFreePort>(started.error())) << start_error_detail(started.error());
  EXPECT_EQ(std::get<NoFreePort>(started.error()).from_port, 0);
  EXPECT_FALSE(supervisor.port);
  EXPECT_FALSE(supervisor.child);
}

TEST_F(StartServerTest, PortTheWebEngineRefusesIsPassedOver) {
  // Nothing could show a page served on 10080; the next port is taken.
  if (!os::TcpListener::listen_loopback(10081)) GTEST_SKIP() << "port 10081 is in use";
  auto config = config_for("answering.js");
  config.port = 10080;
  // Two attempts cover 10080 and 10081 only, so a start on 10081 shows that 10080 was skipped even
  // though nothing held it.
  config.port_attempts = 2;
  ServerSupervisor supervisor;
  auto started = start_server(supervisor, config, kToken);
  ASSERT_TRUE(started) << start_error_detail(started.error());
  EXPECT_EQ(started->port, 10081);
  stop_server(supervisor);
}

TEST_F(StartServerTest, SearchEndsAtTheLastPort) {
  std::vector<os::TcpListener> held;
  // The counter is 32 bits wide so that ++ after 65535 reaches 65536 and ends the loop. A 16-bit
  // counter would wrap to 0 and never stop.
  for (std::uint32_t port = 65530; port <= 65535; ++port) {
    auto listener = os::TcpListener::listen_loopback(static_cast<std::uint16_t>(port));
    if (!listener) GTEST_SKIP() << "port " << port << " is in use";
    held.push_back(std::move(*listener));
  }
  auto config = config_for("answering.js");
  config.port = 65530;
  ServerSupervisor supervisor;
  auto started = start_server(supervisor, config, kToken);
  ASSERT_FALSE(started);
  // Six ports are held, from 65530 to 65535. The search stops at 65535 and does not wrap to low
  // ports, even if attempts remain.
  EXPECT_EQ(std::get<NoFreePort>(started.error()).from_port, 65530);
}

TEST_F(StartServerTest, ExitBeforeReadyCarriesCodeAndErrorOutput) {
  ServerSupervisor supervisor;
  auto started = start_server(supervisor, config_for("failing.js"), kToken);
  ASSERT_FALSE(started);
  ASSERT_TRUE(std::holds_alternative<ExitedBeforeReady>(started.error()));
  const auto& exited = std::get<ExitedBeforeReady>(started.error());
  EXPECT_EQ(exited.exit_code, 1);
  // The tail is kept exactly as the child wrote it, spaces and newline included. Only the detail
  // text below trims it.
  EXPECT_EQ(exited.stderr_tail, "  listen failed: port in use  \n");
  EXPECT_EQ(start_error_detail(started.error()),
            "本地服务器在就绪前退出（退出码 1）。\n\n错误输出：\nlisten failed: port in use");
  EXPECT_FALSE(supervisor.child);
  EXPECT_FALSE(supervisor.port);
}

TEST_F(StartServerTest, LongErrorOutputKeepsItsNewest4096Bytes) {
  ServerSupervisor supervisor;
  auto started = start_server(supervisor, config_for("noisy_stderr.js"), kToken);
  ASSERT_FALSE(started);
  const auto& exited = std::get<ExitedBeforeReady>(started.error());
  EXPECT_EQ(exited.exit_code, 3);
  // 4093 + 3 = 4096: the newest bytes that fit are kept, and END comes last.
  EXPECT_EQ(exited.stderr_tail, std::string(4093, 'x') + "END");
}

TEST_F(StartServerTest, ServerThatNeverAnswersTimesOutAndItsTreeIsKilled) {
  ScopedEnv report_env("KORVI_TEST_REPORT", report_path().native());
  auto config = config_for("silent.js");
  // Long enough for node to start and write its report on two loaded cores.
  config.ready_timeout_ms = 15000;
  ServerSupervisor supervisor;
  auto started = start_server(supervisor, config, kToken);
  ASSERT_FALSE(started);
  ASSERT_TRUE(std::holds_alternative<ReadyTimeout>(started.error()));
  EXPECT_EQ(std::get<ReadyTimeout>(started.error()).timeout_ms, 15000u);
  EXPECT_FALSE(supervisor.child);
  EXPECT_FALSE(supervisor.port);
  const auto seen = report();
  ASSERT_TRUE(seen.is_object());
  EXPECT_TRUE(ends_within(seen["pid"], std::chrono::seconds(5)));
  // The grandchild ending too shows that the timeout kills the whole tree, not just the direct
  // child.
  EXPECT_TRUE(ends_within(seen["grandchild"], std::chrono::seconds(5)));
}

TEST_F(StartServerTest, ProgramThatCannotStartIsExitedWithoutCode) {
  auto config = config_for("answering.js");
  config.node_path = dir_ / "no-node-here";
  ServerSupervisor supervisor;
  auto started = start_server(supervisor, config, kToken);
  ASSERT_FALSE(started);
  const auto& exited = std::get<ExitedBeforeReady>(started.error());
  // There was no process to exit, so no code is recorded.
  EXPECT_FALSE(exited.exit_code);
  EXPECT_TRUE(exited.stderr_tail.starts_with("[spawn error] ")) << exited.stderr_tail;
  // Something must follow the prefix, so the spawn failure's reason is carried in the tail.
  EXPECT_GT(exited.stderr_tail.size(), std::string_view("[spawn error] ").size());
  EXPECT_FALSE(supervisor.port);
}

TEST_F(StartServerTest, NextStartStopsTheEarlierServer) {
  ScopedEnv report_env("KORVI_TEST_REPORT", report_path().native());
  ScopedEnv grandchild("KORVI_TEST_GRANDCHILD", "1");
  ServerSupervisor supervisor;
  ASSERT_TRUE(start_server(supervisor, config_for("answering.js"), kToken));
  const auto first = report();
  ASSERT_TRUE(first.is_object());
  // The first server's report is removed once its pids have been read.
  fs::remove(report_path());

  // Even a start that fails stops the earlier server first.
  auto failed = start_server(supervisor, config_for("failing.js"), kToken);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(ends_within(first["pid"], std::chrono::seconds(5)));
  EXPECT_TRUE(ends_within(first["grandchild"], std::chrono::seconds(5)));
}

TEST_F(StartServerTest, DestroyingTheRecordStopsTheServerTree) {
  ScopedEnv report_env("KORVI_TEST_REPORT", report_path().native());
  ScopedEnv grandchild("KORVI_TEST_GRANDCHILD", "1");
  nlohmann::json seen;
  {
    ServerSupervisor supervisor;
    ASSERT_TRUE(start_server(supervisor, config_for("answering.js"), kToken));
    seen = report();
    ASSERT_TRUE(seen.is_object());
  }
  EXPECT_TRUE(ends_within(seen["pid"], std::chrono::seconds(5)));
  EXPECT_TRUE(ends_within(seen["grandchild"], std::chrono::seconds(5)));
}

TEST(StopServer, EmptyRecordStaysEmptyAndEndedServerIsOnlyReaped) {
  ServerSupervisor supervisor;
  supervisor.port = 4000;
  // With no child, stopping still clears the port.
  stop_server(supervisor);
  EXPECT_FALSE(supervisor.port);

  os::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "exit 0"};
  auto child = os::spawn(command);
  ASSERT_TRUE(child);
  const int pid = static_cast<int>(child->id());
  supervisor.child = std::move(*child);
  supervisor.port = 4000;
  // The 200 ms sleep gives the shell time to exit, so stop_server finds a child that has already
  // ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop_server(supervisor);
  EXPECT_FALSE(supervisor.child);
  EXPECT_FALSE(supervisor.port);
  // The pid is expected to be gone, so stopping an ended child still reaps it.
  EXPECT_TRUE(korvi::testing::has_ended(pid));
}

}  // namespace
}  // namespace korvi
