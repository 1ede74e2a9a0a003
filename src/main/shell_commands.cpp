#include "main/shell_commands.h"

#include "main/boot_sequence.h"
#include "platform/core/stderr.h"

namespace korvi {

void report_startup_error(const platform::AppHandle& app, const std::string& title, const std::string& detail) {
  platform::Json payload = {{"title", title}, {"detail", detail}};
  auto emitted = app.emit("startup-error", payload);
  if (!emitted) write_stderr("[desktop] 呈现启动错误失败: " + emitted.error() + "\n");
  write_stderr("[desktop] 启动失败: " + title + "\n" + detail + "\n");
}

void quit(const platform::AppHandle& app) { app.exit(0); }

void retry(const platform::AppHandle& app) {
  platform::AppHandle boot_app = app;
  app.runtime().spawn_blocking([boot_app] { run_boot_sequence(boot_app); }).get();
}

}  // namespace korvi
