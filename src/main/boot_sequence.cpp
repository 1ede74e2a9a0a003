#include "main/boot_sequence.h"

#include "boot/boot.h"
#include "credential_store/credential_store.h"
#include "main/app_state.h"
#include "main/navigation.h"
#include "main/navigation_policy.h"
#include "main/shell_commands.h"
#include "shell_token/shell_token.h"

namespace korvi {

void run_boot_sequence(const platform::AppHandle& app) {
  auto& state = app.state<AppState>();
  auto booted = boot_local_server(BootHooks{
      [] { return stored_credential(); },
      [&state](const SupervisorConfig& config) {
        std::lock_guard lock(state.supervisor_mutex);
        return start_server(state.supervisor, config, shell_token());
      }});
  if (!booted) {
    report_startup_error(app, booted.error().title, booted.error().detail);
    return;
  }
  spawn_runtime_gc(booted->paths.node_path, booted->paths.payload_dir, booted->runtime.runtime_root,
                   booted->runtime.runtime_dir);
  if (auto shown = show_server(app, booted->server); !shown) {
    report_startup_error(app, std::string(kLoadFailureTitle), shown.error());
  }
}

Status show_server(const platform::AppHandle& app, const StartedServer& server) {
  auto& state = app.state<AppState>();
  record_server_origin(*state.server_origin, origin_string(platform::url::parse(server.url)), server);
  // A server that ended meanwhile is refused here, at once: the page gets the report.
  KORVI_TRY(navigate_host(app, server.url));
  // From here on a loss of the server is told to the user as such; one lost before this is
  // this boot's to report.
  if (!mark_server_shown(*state.server_origin, server.ended)) {
    return fail("本地服务器（端口 " + std::to_string(server.port) + "）在界面载入前已退出或失去了端口");
  }
  return {};
}

}  // namespace korvi
