// korvi's side of the command-channel benchmark: the shell's own assembly (managed states,
// dispatcher, setup hook with window "main" and host web view "main-host", run-event
// handler) and its real application context — grants, page scripts, policy — built from the
// bench page in place of the start page. Only the bench report address is answered here;
// it prints the page's figures as one line and ends the program.
//
// After the shell's setup the host web view also gets the bare echo channel, attached from
// outside the platform through GTK, so that the page can time korvi's channel and the bare
// one in turn in the same page and process.
#include <cstdio>
#include <memory>

#include "bench/common/echo.h"
#include "bench/common/report.h"
#include "config/shell_context.h"
#include "config/start_page.h"
#include "main/app_state.h"
#include "main/context.h"
#include "main/dispatch.h"
#include "main/run_events.h"
#include "main/setup.h"
#include "native_layout/layout_manager.h"
#include "pane_relay/pane_relay_state.h"
#include "platform/app/app.h"
#include "platform/core/fatal.h"
#include "platform/gtk/gtk_backend.h"

int main() {
  using namespace korvi;
  auto origin = std::make_shared<OriginCell>();

  platform::AppBuilder builder;
  manage_shell_states(builder, origin);
  builder.on_command(dispatch_command);
  builder.setup([origin](const platform::AppHandle& app) -> Status {
    KORVI_TRY(setup_shell(app, origin));
    if (bench::add_echo_to_every_webview() != 1) return fail("the bench expects exactly one web view");
    return {};
  });

  // config::start_page_assets() is the bench page here (korvi_bench_ipc_page).
  auto context = std::make_shared<config::ShellContext>(
      config::build_shell_context(config::start_page_assets(), global_page_scripts()));
  platform::AppContext served = platform_context(context, origin);

  auto core = std::make_shared<std::weak_ptr<platform::AppCore>>();
  served.asset = [assets = served.asset, core](std::string_view key) -> std::optional<std::string> {
    auto report = bench::report_in_path(key);
    if (!report) return assets(key);
    std::printf("%s\n", report->c_str());
    std::fflush(stdout);
    if (auto running = core->lock()) platform::AppHandle(running).exit(0);
    return std::string();
  };

  auto app = builder.build(std::move(served), platform::gtk::make_gtk_backend());
  if (!app) fatal_stop("构建 korvi 桌面壳失败: " + app.error());
  *core = app->handle().core();
  app->run(on_run_event);
}
