#include "main/shell_commands.h"

#include <cstdio>

#include "main/boot_sequence.h"

namespace korvi {

namespace {

void print_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void report_startup_error(const platform::AppHandle& app, const std::string& title, const std::string& detail) {
  platform::Json payload = {{"title", title}, {"detail", detail}};
  auto emitted = app.emit("startup-error", payload);
  if (!emitted) print_stderr("[desktop] 呈现启动错误失败: " + emitted.error() + "\n");
  print_stderr("[desktop] 启动失败: " + title + "\n" + detail + "\n");
}

void quit(const platform::AppHandle& app) { app.exit(0); }

void retry(const platform::AppHandle& app) {
  platform::AppHandle boot_app = app;
  app.runtime().spawn_blocking([boot_app] { run_boot_sequence(boot_app); }).get();
}

}  // namespace korvi
