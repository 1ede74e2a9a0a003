#include "main/shell_commands.h"

#include "main/app_state.h"
#include "main/boot_sequence.h"
#include "main/navigation.h"
#include "platform/core/stderr.h"

namespace korvi {

namespace {

// The report as the start page shows it, with its lines; with `belongs`, only where it says
// the report belongs.
void show_startup_error(const platform::AppHandle& app, const std::string& title, const std::string& detail,
                        BelongsCheck belongs) {
  platform::Json payload = {{"title", title}, {"detail", detail}};
  // A boot that the server's page asked for has stopped that server, and a lost server leaves
  // its page with nothing that answers it: the report goes to the start page, with its Retry
  // and Quit, rather than to a page that cannot act on it.
  auto led = lead_host_to_start_page(app, "startup-error", payload, std::move(belongs));
  if (!led) write_stderr("[desktop] 呈现启动错误失败: " + led.error() + "\n");
  if (led && *led == HostShown::Kept) return;
  auto emitted = app.emit("startup-error", payload);
  if (!emitted) write_stderr("[desktop] 呈现启动错误失败: " + emitted.error() + "\n");
  write_stderr("[desktop] 启动失败: " + title + "\n" + detail + "\n");
}

}  // namespace

void report_startup_error(const platform::AppHandle& app, const std::string& title, const std::string& detail) {
  show_startup_error(app, title, detail, nullptr);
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
  // The report comes later than the loss, from the pool: it belongs to the lost server's page
  // or the start page, and never to a newer server's, which may have the same origin (and is
  // recorded before its page is shown).
  const std::shared_ptr<OriginCell> cell = state.server_origin;
  show_startup_error(app, title, detail, [cell, loss](const std::string& shown_url) {
    const auto now = recorded_server(*cell);
    if (now && now->server != loss.server) return false;
    return is_start_page(shown_url) || is_on_origin(shown_url, loss.origin);
  });
}

void quit(const platform::AppHandle& app) { app.exit(0); }

void retry(const platform::AppHandle& app) {
  platform::AppHandle boot_app = app;
  app.runtime().spawn_blocking([boot_app] { run_boot_sequence(boot_app); }).get();
}

}  // namespace korvi
