/*
 * Routes each command from the shell by exact name through one fixed table. Each entry says
 * whether its body runs on the delivering thread or in a spawned task. Each body reads its
 * arguments from the payload, applies its guard and returns the JSON reply. There are two guards:
 * credential commands need the running server to still hold its port, and layout commands need the
 * calling window to be "main". dispatch_command sends exactly one reply for a matched name and
 * returns false for any other, leaving the call to the platform.
 */
#include "main/dispatch.h"

#include <functional>
#include <memory>

#include "credential_store/credential_store.h"
#include "credential_sync/credential_sync.h"
#include "dialog/pick_directory.h"
#include "main/app_state.h"
#include "main/shell_commands.h"
#include "switches/switches.h"
#include "native_layout/layout_commands.h"
#include "native_layout/layout_manager.h"
#include "native_layout/layout_metrics.h"
#include "pane_relay/pane_relay.h"
#include "pane_relay/relay_envelope.h"
#include "platform/ipc/args.h"
#include "shell_token/shell_token.h"

namespace korvi {

using platform::CommandCall;
using platform::Json;
using namespace platform::ipc;

// Holds the same 19 names as command_table, in its order. The size is part of the type declared in
// the header, so a new command changes the table, this list and that declaration.
const std::array<std::string_view, 19> kShellCommands = {
    "quit",
    "retry",
    "pick_directory",
    "load_credential",
    "store_credential",
    "clear_credential",
    "sync_credential",
    "pane_relay_bind",
    "pane_relay_unbind",
    "pane_relay_to_host",
    "pane_relay_to_guest",
    "pane_layout_set_mode",
    "pane_layout_set_metrics",
    "pane_layout_is_native",
    "pane_layout_debug_state",
    "pane_webview_window_create",
    "pane_webview_window_control",
    "pane_webview_cleanup",
    "pane_webview_hide_all",
};

namespace {

// AtOnce bodies run on the thread that delivered the call and reply before dispatch returns. Task
// bodies run later inside a task spawned on the runtime.
enum class Runs { AtOnce, Task };

// A body takes its arguments from the call and gives the reply.
using Body = std::function<Result<Json>(CommandCall& call)>;

// The name is compared exactly with call.name, so case or spacing differences make the call
// unmatched.
struct Command {
  std::string_view name;
  Runs runs;
  Body body;
};

// Takes each argument in order; the first failure ends the call with its argument error.
#define TAKE(var, expr)                       \
  auto var = (expr);                          \
  if (!var) return fail(std::move(var).error())

// Reads the "envelope" argument with read_relay_envelope, naming the command for any error it
// reports.
Result<RelayEnvelope> arg_envelope(const CommandCall& call) {
  return arg_with(call.payload, call.name, "envelope", read_relay_envelope);
}

Result<LayoutMetrics> arg_metrics(const CommandCall& call) {
  return arg_with(call.payload, call.name, "metrics", read_layout_metrics);
}

// The running server's port while the listener on it is still the server's own: the page
// that spends the credential or the token may have come from whoever holds the port now.
std::optional<std::uint16_t> trusted_server_port(const CommandCall& call) {
  // The supervisor lock covers only the read of the running port. The confirmation below runs
  // after the lock is released.
  auto& state = call.app.state<AppState>();
  std::optional<std::uint16_t> port;
  {
    std::lock_guard lock(state.supervisor_mutex);
    port = running_port(state.supervisor);
  }
  // A port that no longer passes confirm_server_port against the recorded origin is dropped.
  // Callers then see the same nullopt as when no server runs.
  if (port && !confirm_server_port(*state.server_origin, *port)) port.reset();
  return port;
}

// The stored credential is the server's application's: it is read or changed only while that
// server runs and holds its port, as the pull of a new one is.
Status require_trusted_server(const CommandCall& call) {
  // No server and a server that lost its port give the same kServerNotReady text.
  if (!trusted_server_port(call)) return fail(std::string(kServerNotReady));
  return {};
}

Status require_host(const platform::Window& window) {
  // Only the window labelled "main" may drive the layout commands; any other window gets
  // PANE_RELAY_NOT_HOST.
  if (window.label() != "main") return fail("PANE_RELAY_NOT_HOST");
  return {};
}

const std::vector<Command>& command_table() {
  // A function-local static: it is built once, thread-safely, on first use and never changed
  // afterwards, so task threads can read it.
  static const std::vector<Command> table = {
      {"quit", Runs::AtOnce,
       [](CommandCall& call) -> Result<Json> {
         quit(call.app);
         return Json(nullptr);
       }},
      {"retry", Runs::Task,
       [](CommandCall& call) -> Result<Json> {
         retry(call.app);
         return Json(nullptr);
       }},
      {"pick_directory", Runs::Task,
       [](CommandCall& call) -> Result<Json> {
         auto picked = pick_directory(call.app);
         return picked ? Json(*picked) : Json(nullptr);
       }},
      {"load_credential", Runs::Task,
       [](CommandCall& call) -> Result<Json> {
         // The guard runs before the store is read, so a page on a port the server no longer holds
         // gets kServerNotReady, not the credential.
         KORVI_TRY(require_trusted_server(call));
         return load_credential();
       }},
      {"store_credential", Runs::Task,
       [](CommandCall& call) -> Result<Json> {
         // The argument is read before the guard, so a malformed call reports its argument error
         // even when no server runs.
         TAKE(credential, arg_string(call.payload, call.name, "credential"));
         KORVI_TRY(require_trusted_server(call));
         return store_credential(*credential);
       }},
      {"clear_credential", Runs::Task,
       [](CommandCall& call) -> Result<Json> {
         KORVI_TRY(require_trusted_server(call));
         return clear_credential();
       }},
      {"sync_credential", Runs::Task,
       [](CommandCall& call) -> Result<Json> { return sync_credential(trusted_server_port(call), shell_token()); }},
      {"pane_relay_bind", Runs::AtOnce,
       [](CommandCall& call) -> Result<Json> {
         auto& state = call.app.state<PaneRelayState>();
         TAKE(instance_id, arg_string(call.payload, call.name, "instanceId"));
         TAKE(epoch, arg_u64(call.payload, call.name, "epoch"));
         TAKE(label, arg_string(call.payload, call.name, "label"));
         // The binding is keyed by the calling window's label, not by a payload field, so a page
         // cannot bind for another window.
         KORVI_TRY(pane_relay_bind(call.window.label(), state, *instance_id, *epoch, *label));
         return Json(nullptr);
       }},
      {"pane_relay_unbind", Runs::AtOnce,
       [](CommandCall& call) -> Result<Json> {
         auto& state = call.app.state<PaneRelayState>();
         TAKE(instance_id, arg_string(call.payload, call.name, "instanceId"));
         TAKE(epoch, arg_u64(call.payload, call.name, "epoch"));
         KORVI_TRY(pane_relay_unbind(call.window.label(), state, *instance_id, *epoch));
         return Json(nullptr);
       }},
      {"pane_relay_to_host", Runs::AtOnce,
       [](CommandCall& call) -> Result<Json> {
         auto& state = call.app.state<PaneRelayState>();
         TAKE(envelope, arg_envelope(call));
         // Passes the sending web view's label, whereas pane_relay_to_guest passes the window's
         // label.
         KORVI_TRY(pane_relay_to_host(call.app, call.webview.label(), state, *envelope));
         return Json(nullptr);
       }},
      {"pane_relay_to_guest", Runs::AtOnce,
       [](CommandCall& call) -> Result<Json> {
         auto& state = call.app.state<PaneRelayState>();
         TAKE(envelope, arg_envelope(call));
         KORVI_TRY(pane_relay_to_guest(call.app, call.window.label(), state, *envelope));
         return Json(nullptr);
       }},
      {"pane_layout_set_mode", Runs::AtOnce,
       [](CommandCall& call) -> Result<Json> {
         auto& manager = call.app.state<NativeWebviewLayoutManager>();
         TAKE(mode, arg_string(call.payload, call.name, "mode"));
         // The mode is read before the host check, so a bad mode from another window still reports
         // the argument error first.
         KORVI_TRY(require_host(call.window));
         return pane_layout_set_mode(call.app, manager, *mode);
       }},
      {"pane_layout_set_metrics", Runs::AtOnce,
       [](CommandCall& call) -> Result<Json> {
         auto& manager = call.app.state<NativeWebviewLayoutManager>();
         TAKE(metrics, arg_metrics(call));
         KORVI_TRY(require_host(call.window));
         return pane_layout_set_metrics(call.app, manager, *metrics);
       }},
      {"pane_layout_is_native", Runs::AtOnce,
       [](CommandCall& call) -> Result<Json> {
         KORVI_TRY(require_host(call.window));
         return Json(native_child_webviews_enabled());
       }},
      {"pane_layout_debug_state", Runs::AtOnce,
       [](CommandCall& call) -> Result<Json> {
         auto& manager = call.app.state<NativeWebviewLayoutManager>();
         KORVI_TRY(require_host(call.window));
         return pane_layout_debug_state(call.window, manager);
       }},
      {"pane_webview_window_create", Runs::Task,
       [](CommandCall& call) -> Result<Json> {
         auto& state = call.app.state<PaneRelayState>();
         auto& layout = call.app.state<NativeWebviewLayoutManager>();
         // Every field but chromeBoot is required; the first missing or mistyped one ends the call
         // before anything is created.
         TAKE(label, arg_string(call.payload, call.name, "label"));
         TAKE(url, arg_string(call.payload, call.name, "url"));
         TAKE(x, arg_number(call.payload, call.name, "x"));
         TAKE(y, arg_number(call.payload, call.name, "y"));
         TAKE(width, arg_number(call.payload, call.name, "width"));
         TAKE(height, arg_number(call.payload, call.name, "height"));
         TAKE(visible, arg_bool(call.payload, call.name, "visible"));
         TAKE(chrome_boot, arg_opt_string(call.payload, call.name, "chromeBoot"));
         KORVI_TRY(pane_webview_window_create(
             call.window, call.app, state, layout,
             PaneCreateArgs{*label, *url, *x, *y, *width, *height, *visible, *chrome_boot}));
         return Json(nullptr);
       }},
      {"pane_webview_window_control", Runs::AtOnce,
       [](CommandCall& call) -> Result<Json> {
         auto& state = call.app.state<PaneRelayState>();
         auto& layout = call.app.state<NativeWebviewLayoutManager>();
         TAKE(label, arg_string(call.payload, call.name, "label"));
         TAKE(action, arg_string(call.payload, call.name, "action"));
         // Here all the geometry fields are optional, unlike in window_create; which of them an
         // action uses is left to pane_webview_window_control.
         TAKE(x, arg_opt_number(call.payload, call.name, "x"));
         TAKE(y, arg_opt_number(call.payload, call.name, "y"));
         TAKE(width, arg_opt_number(call.payload, call.name, "width"));
         TAKE(height, arg_opt_number(call.payload, call.name, "height"));
         TAKE(scale_factor, arg_opt_number(call.payload, call.name, "scaleFactor"));
         TAKE(revision, arg_opt_u64(call.payload, call.name, "revision"));
         KORVI_TRY(pane_webview_window_control(
             call.window, call.app, state, layout,
             PaneControlArgs{*label, *action, *x, *y, *width, *height, *scale_factor, *revision}));
         return Json(nullptr);
       }},
      {"pane_webview_cleanup", Runs::AtOnce,
       [](CommandCall& call) -> Result<Json> {
         KORVI_TRY(pane_webview_cleanup(call.window, call.app));
         return Json(nullptr);
       }},
      {"pane_webview_hide_all", Runs::AtOnce,
       [](CommandCall& call) -> Result<Json> {
         KORVI_TRY(pane_webview_hide_all(call.window, call.app));
         return Json(nullptr);
       }},
  };
  return table;
}

#undef TAKE

}  // namespace

bool dispatch_command(CommandCall& call) {
  // A linear scan over the 19 entries; the first exact match decides.
  for (const auto& command : command_table()) {
    if (command.name != call.name) continue;
    if (command.runs == Runs::AtOnce) {
      // A failing body's error is sent as the reply too, and the call still counts as taken.
      call.reply.send(command.body(call));
      return true;
    }
    // The task owns the whole call; nobody keeps or awaits its handle.
    auto owned = std::make_shared<CommandCall>(std::move(call));
    auto body = command.body;
    // The reply is sent from the task's thread once the body returns, whether with a value or an
    // error.
    owned->app.runtime().spawn([owned, body] { owned->reply.send(body(*owned)); });
    return true;
  }
  // An unmatched call is left untouched so the platform can still answer it.
  return false;
}

}  // namespace korvi
