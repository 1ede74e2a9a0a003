/*
 * Tests for probe_host and for wait_until_ready, which waits until a child's HTTP server answers.
 * Before each attempt it asks whether the child has ended. It then connects, sends a GET for the
 * root, and counts a reply as ready when its first read begins with "HTTP/". Short, wrong or
 * silent replies are retried after a pause until the deadline. One overload takes a running check
 * and an owner check; the other takes a spawned process and accepts only a listener in that
 * process's tree. LocalServer records each connection time and each request text, so the tests can
 * count attempts.
 */
#include "ready_probe/ready_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tests/support/local_server.h"

namespace korvi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LocalServer;
namespace os = platform::os;

// The child is never reported as ended.
bool running() { return false; }
// For the cases where the listener is this test's own, not a child's.
bool anyone(const os::SocketAddress&) { return true; }

// Binds a loopback port and releases it when listener goes out of scope, which gives a port that
// is likely closed; the result is 1 if binding fails.
std::uint16_t closed_port() {
  auto listener = os::TcpListener::listen_loopback();
  return listener ? listener->port() : 1;
}

TEST(ProbeHost, WildcardsBecomeLoopbackOthersStay) {
  EXPECT_EQ(probe_host("0.0.0.0"), "127.0.0.1");
  EXPECT_EQ(probe_host("::"), "127.0.0.1");
  EXPECT_EQ(probe_host("localhost"), "localhost");
  EXPECT_EQ(probe_host("::1"), "::1");
  // Only exact wildcard text is rewritten; with a leading space the text is kept as given.
  EXPECT_EQ(probe_host(" 0.0.0.0"), " 0.0.0.0");
}

TEST(WaitUntilReady, AnyStatusLineIsReadyOnTheFirstAttempt) {
  for (const char* status : {"200 OK", "404 Not Found", "500 Internal Server Error"}) {
    LocalServer server([&](os::TcpStream& peer) {
      (void)peer.send_all(std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\n\r\n");
    });
    // Any status line counts, even an error status, and one connection is enough.
    EXPECT_EQ(wait_until_ready(running, anyone, "127.0.0.1", server.port(), 5000), ReadyOutcome::Ready)
        << status;
    EXPECT_EQ(server.connection_times().size(), 1u) << status;
  }
}

TEST(WaitUntilReady, SendsTheRootRequestNamingTheProbedHost) {
  LocalServer server([&](os::TcpStream& peer) {
    (void)peer.send_all("HTTP/1.1 200 OK\r\n\r\n");
  });
  ASSERT_EQ(wait_until_ready(running, anyone, "0.0.0.0", server.port(), 5000), ReadyOutcome::Ready);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nConnection: close\r\n\r\n");
}

TEST(WaitUntilReady, LocalhostIsResolvedBySystem) {
  LocalServer server([&](os::TcpStream& peer) {
    (void)peer.send_all("HTTP/1.0 200 OK\r\n\r\n");
  });
  // "localhost" resolves to 127.0.0.1 first here; the server listens there only.
  auto first = os::resolve_first("localhost", server.port());
  ASSERT_TRUE(first);
  if (first->to_string() != "127.0.0.1:" + std::to_string(server.port())) GTEST_SKIP();
  EXPECT_EQ(wait_until_ready(running, anyone, "localhost", server.port(), 5000), ReadyOutcome::Ready);
}

TEST(WaitUntilReady, ShortOrFalseRepliesAreRetriedAfterAPause) {
  // "HTTP" and a close; a lower-case prefix; the status line split so the first segment is
  // shorter than five bytes.
  const std::vector<LocalServer::Handler> handlers = {
      [](os::TcpStream& peer) { (void)peer.send_all("HTTP"); },
      [](os::TcpStream& peer) { (void)peer.send_all("http/1.1 200 OK\r\n\r\n"); },
      [](os::TcpStream& peer) {
        (void)peer.send_all("HTT");
        std::this_thread::sleep_for(100ms);
        (void)peer.send_all("P/1.1 200 OK\r\n\r\n");
      },
  };
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    LocalServer server(handlers[i]);
    const auto start = Clock::now();
    // With a 1000 ms deadline and gaps of at least 300 ms between attempts, the test expects three
    // to five connections.
    EXPECT_EQ(wait_until_ready(running, anyone, "127.0.0.1", server.port(), 1000), ReadyOutcome::TimedOut) << i;
    // The loop stops close to the deadline instead of starting another long attempt.
    EXPECT_LT(Clock::now() - start, 2500ms) << i;
    const auto times = server.connection_times();
    ASSERT_GE(times.size(), 3u) << i;
    EXPECT_LE(times.size(), 5u) << i;
    for (std::size_t k = 1; k < times.size(); ++k) EXPECT_GE(times[k] - times[k - 1], 300ms) << i;
  }
}

TEST(WaitUntilReady, SilentServerEndsEachAttemptAfterTheReadTimeOut) {
  LocalServer server([](os::TcpStream& peer) { LocalServer::wait_for_close(peer); });
  const auto start = Clock::now();
  EXPECT_EQ(wait_until_ready(running, anyone, "127.0.0.1", server.port(), 100), ReadyOutcome::TimedOut);
  const auto waited = Clock::now() - start;
  // The attempt in progress runs to its end: the read time-out of 2 seconds.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 3000ms);
  // There is only one attempt: the deadline had passed long before the read time-out ended it, so
  // there is no retry.
  EXPECT_EQ(server.connection_times().size(), 1u);
}

TEST(WaitUntilReady, NothingListeningIsTriedUntilTheDeadline) {
  const auto start = Clock::now();
  // Refused connections are retried until the deadline, and the wait ends within 500 ms after it.
  EXPECT_EQ(wait_until_ready(running, anyone, "127.0.0.1", closed_port(), 1000), ReadyOutcome::TimedOut);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 1000ms);
  EXPECT_LT(waited, 1500ms);
}

TEST(WaitUntilReady, ChildThatEndsWhileWaitingStopsTheWait) {
  std::atomic<int> checks{0};
  // Reports the child as ended from its third call onward, so Exited comes long before the 60 s
  // deadline.
  const auto ended_on_third_check = [&] { return ++checks >= 3; };
  const auto start = Clock::now();
  EXPECT_EQ(wait_until_ready(ended_on_third_check, anyone, "127.0.0.1", closed_port(), 60000),
            ReadyOutcome::Exited);
  EXPECT_LT(Clock::now() - start, 1500ms);
  // No further check follows the one that reported the end.
  EXPECT_EQ(checks, 3);
}

TEST(WaitUntilReady, ChildEndedBeforehandMeansNoConnection) {
  LocalServer server([](os::TcpStream& peer) { (void)peer.send_all("HTTP/1.1 200 OK\r\n\r\n"); });
  // The end is checked before the first connection, so the ready server is never contacted.
  EXPECT_EQ(wait_until_ready([] { return true; }, anyone, "127.0.0.1", server.port(), 5000),
            ReadyOutcome::Exited);
  // Gives the server time to record any connection that had been made.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.connection_times().empty());
}

TEST(WaitUntilReady, ProcessThatHasEndedIsExitedWithoutAConnection) {
  LocalServer server([](os::TcpStream& peer) { (void)peer.send_all("HTTP/1.1 200 OK\r\n\r\n"); });
  os::Command command;
  command.program = "true";
  auto ended = os::spawn(command);
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_TRUE(ended->wait());
  // This overload takes the process itself. A process that has already been waited on gives Exited
  // without any connection.
  EXPECT_EQ(wait_until_ready(*ended, "127.0.0.1", server.port(), 5000), ReadyOutcome::Exited);
  EXPECT_TRUE(server.connection_times().empty());
}

// A node child that serves HTTP on PORT itself, or through a child of its own.
os::Command listening_child(std::uint16_t port, bool through_grandchild) {
  const std::string serve =
      "require('http').createServer((q, r) => r.end('ok')).listen(Number(process.env.PORT), '127.0.0.1')";
  os::Command command;
  command.program = "node";
  // In the grandchild case, the child spawns node again with the same serve script and keeps
  // itself alive with an empty interval, so the listener belongs only to a descendant.
  command.args = {"-e", through_grandchild ? "require('child_process').spawn(process.execPath, ['-e', " +
                                                 std::string("\"") + serve + "\"], {stdio: 'inherit'}); "
                                                 "setInterval(() => {}, 1000)"
                                           : serve};
  // PORT reaches the grandchild because node's spawn passes the environment on by default.
  command.env_set = {{"PORT", std::to_string(port)}};
  return command;
}

TEST(WaitUntilReady, OnlyAListenerOfTheChildsTreeIsReady) {
  // Another program's listener on the port answers, but it is not the child's: the wait goes on.
  {
    // This listener belongs to the test itself, so it is not in the sleep child's tree.
    LocalServer stranger([](os::TcpStream& peer) { (void)peer.send_all("HTTP/1.1 200 OK\r\n\r\n"); });
    os::Command command;
    command.program = "sleep";
    command.args = {"30"};
    auto child = os::spawn(command);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(wait_until_ready(*child, "127.0.0.1", stranger.port(), 1000), ReadyOutcome::TimedOut);
    EXPECT_FALSE(stranger.connection_times().empty());
    // Connections are made, but every recorded request is empty: ownership is checked before the
    // GET is sent.
    for (const auto& request : stranger.requests()) EXPECT_EQ(request, "") << "the stranger was sent the request";
    EXPECT_TRUE(child->kill_tree());
  }
  for (const bool through_grandchild : {false, true}) {
    // A freed port for the child to bind, with 30 s allowed for node to start.
    const std::uint16_t port = closed_port();
    auto child = os::spawn(listening_child(port, through_grandchild));
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(wait_until_ready(*child, "127.0.0.1", port, 30000), ReadyOutcome::Ready) << through_grandchild;
    EXPECT_TRUE(child->kill_tree());
  }
}

TEST(WaitUntilReady, UnresolvableHostIsRetriedUntilTheDeadline) {
  // A failed name lookup counts as a failed attempt and is retried until the 700 ms deadline.
  EXPECT_EQ(wait_until_ready(running, anyone, "no-such-host.invalid", 80, 700), ReadyOutcome::TimedOut);
}

}  // namespace
}  // namespace korvi
