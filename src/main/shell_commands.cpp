#include "main/shell_commands.h"

#include "main/app_state.h"
#include "main/boot_sequence.h"
#include "main/navigation.h"
#include "platform/core/stderr.h"

namespace korvi {

void report_startup_error(const platform::AppHandle& app, const std::string& title, const std::string& detail) {
  platform::Json payload = {{"title", title}, {"detail", detail}};
  auto emitted = app.emit("startup-error", payload);
  if (!emitted) write_stderr("[desktop] 呈现启动错误失败: " + emitted.error() + "\n");
  // A boot that the server's page asked for has stopped that server, and a lost server leaves
  // its page with nothing that answers it: the report goes to the start page, with its Retry
  // and Quit, rather than to a page that cannot act on it.
  auto led = lead_host_to_start_page(app, "startup-error", payload);
  if (!led) write_stderr("[desktop] 呈现启动错误失败: " + led.error() + "\n");
  write_stderr("[desktop] 启动失败: " + title + "\n" + detail + "\n");
}

void report_server_loss(const platform::AppHandle& app, const ServerLoss& loss) {
  auto& state = app.state<AppState>();
  {
    std::lock_guard lock(state.exit_mutex);
    if (state.exit_requested) return;
  }
  const std::string port = std::to_string(loss.port);
  const bool ended = loss.cause == ServerLossCause::Ended;
  write_stderr(ended ? "[desktop] 本地服务器已退出: 端口 " + port + "\n" : "[desktop] 本地服务器已失去端口 " + port + "\n");
  const std::string title = ended ? "本地服务器已退出" : "本地服务器已失去端口";
  const std::string detail =
      ended ? "本地服务器（端口 " + port + "）在运行中退出。\n请重试以重新启动本地服务器。"
            : "端口 " + port +
                  " 上监听的已不是本地服务器（它关闭了监听，或端口被其他程序占用），不再信任该端口。\n"
                  "请重试以重新启动本地服务器。";
  report_startup_error(app, title, detail);
}

void quit(const platform::AppHandle& app) { app.exit(0); }

void retry(const platform::AppHandle& app) {
  platform::AppHandle boot_app = app;
  app.runtime().spawn_blocking([boot_app] { run_boot_sequence(boot_app); }).get();
}

}  // namespace korvi
