// The hand-off of a started server to the host web view: a server the hook refuses (it ended,
// or its port is in other hands) fails the hand-off at once, so the boot can report it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "env_guard.h"
#include "fixture.h"
#include "main/boot_sequence.h"
#include "platform/os/tcp.h"

namespace korvi {
namespace {

namespace os = platform::os;

TEST(ShowServer, HandOffSucceedsOnlyForAServerThatRunsAndHoldsItsPort) {
  EnvGuard env;
  env.set("KORVI_NATIVE_CHILD_WEBVIEWS", std::nullopt);
  auto listener = os::TcpListener::listen_loopback();
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = listener->port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  struct Case {
    const char* what;
    bool ended;
    os::ProcessId pid;
    bool shown;
  };
  const Case cases[] = {
      {"ended before its origin was recorded", true, os::current_process_id(), false},
      {"its port held by another tree", false, os::current_process_id() + 1000000, false},
      {"running on its port", false, os::current_process_id(), true},
  };
  for (const Case& c : cases) {
    testing::ShellFixture shell;
    ASSERT_TRUE(setup_shell(shell.app(), shell.origin));
    auto& host = *shell.backend().window_list.at(0)->children.at(0);
    const StartedServer server{url, port, c.pid, std::make_shared<std::atomic<bool>>(c.ended)};
    const Status shown = show_server(shell.app(), server);
    ASSERT_EQ(shown.has_value(), c.shown) << c.what;
    if (c.shown) {
      EXPECT_EQ(host.current_url, url + "/") << c.what;
    } else {
      EXPECT_EQ(shown.error(), "拒绝导航: " + url + "/") << c.what;
      EXPECT_EQ(host.current_url, "index.html") << c.what;
    }
  }
}

}  // namespace
}  // namespace korvi
