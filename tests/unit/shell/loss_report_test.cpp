// The report of a lost server comes from the pool, after the loss: it belongs to that server's
// page or to the start page, and never takes the host web view away from a newer server's page.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "env_guard.h"
#include "fixture.h"
#include "main/shell_commands.h"
#include "platform/os/process.h"
#include "platform/os/tcp.h"

namespace korvi {
namespace {

namespace os = platform::os;

TEST(ServerLossReport, GoesOnlyToTheLostServersPageOrTheStartPage) {
  EnvGuard env;
  env.set("KORVI_NATIVE_CHILD_WEBVIEWS", std::nullopt);
  // The lost server's port, taken again by the newer server where a case has one.
  auto listener = os::TcpListener::listen_loopback();
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = listener->port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string start_page = "korvi://localhost/index.html";

  struct Case {
    const char* what;
    std::string shown;
    bool newer_server;
    bool reported;
    bool led;
  };
  const Case cases[] = {
      {"the lost server's page", origin + "/app", false, true, true},
      {"the start page", start_page, false, true, false},
      {"the start page before its first document commits", "", false, true, false},
      {"a newer server's page on the same origin", origin + "/app", true, false, false},
      {"the start page while a newer server is being shown", start_page, true, false, false},
      {"a page of another origin", "http://127.0.0.1:9/", false, false, false},
  };
  for (const Case& c : cases) {
    testing::ShellFixture shell;
    ASSERT_TRUE(setup_shell(shell.app(), shell.origin)) << c.what;
    auto& host = *shell.backend().window_list.at(0)->children.at(0);
    host.current_url = c.shown;
    const ServerLoss loss{ServerLossCause::PortLost, port, origin, std::make_shared<std::atomic<bool>>(false)};
    if (c.newer_server) {
      record_server_origin(*shell.origin, origin,
                           StartedServer{origin, port, os::current_process_id(), std::make_shared<std::atomic<bool>>(false)});
      ASSERT_TRUE(recorded_server(*shell.origin)) << c.what;
    }
    const std::size_t calls = shell.backend().calls.size();

    ::testing::internal::CaptureStderr();
    report_server_loss(shell.app(), loss);
    const std::string said = ::testing::internal::GetCapturedStderr();

    EXPECT_NE(said.find("[desktop] 本地服务器已失去端口 " + std::to_string(port) + "\n"), std::string::npos) << c.what;
    EXPECT_EQ(said.find("[desktop] 启动失败: 本地服务器已失去端口\n") != std::string::npos, c.reported) << c.what << said;
    const std::vector<std::string> after(shell.backend().calls.begin() + static_cast<std::ptrdiff_t>(calls),
                                         shell.backend().calls.end());
    if (c.led) {
      EXPECT_EQ(after, std::vector<std::string>{"navigate main-host " + start_page}) << c.what;
      EXPECT_EQ(host.current_url, start_page) << c.what;
    } else {
      EXPECT_TRUE(after.empty()) << c.what;
      EXPECT_EQ(host.current_url, c.shown) << c.what;
    }
  }
}

// Before the host's first document commits, the start page it was made with is on its way:
// a second load of it would race that commit, which could take the event with it.
TEST(StartupErrorReport, BeforeTheFirstCommitGoesToTheStartPageOnItsWay) {
  EnvGuard env;
  env.set("KORVI_NATIVE_CHILD_WEBVIEWS", std::nullopt);
  testing::ShellFixture shell;
  ASSERT_TRUE(setup_shell(shell.app(), shell.origin));
  auto& host = *shell.backend().window_list.at(0)->children.at(0);
  host.current_url.clear();
  const std::size_t calls = shell.backend().calls.size();

  ::testing::internal::CaptureStderr();
  report_startup_error(shell.app(), "无法准备运行时", "详情");
  const std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(said, "[desktop] 启动失败: 无法准备运行时\n详情\n");
  const std::vector<std::string> after(shell.backend().calls.begin() + static_cast<std::ptrdiff_t>(calls),
                                       shell.backend().calls.end());
  EXPECT_TRUE(after.empty()) << after.at(0);
}

}  // namespace
}  // namespace korvi
