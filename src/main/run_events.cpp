/*
 * Handles the application's run events. The first exit request is held while a blocking task stops
 * the server and then exits; a second request passes through. The final exit stops the server once
 * more. Resizes, scale changes and moves of the "main" window refresh the pane layout. Server
 * starts and stops are serialised by supervisor_mutex, and the exit_requested flag under
 * exit_mutex makes the hold happen only once.
 */
#include "main/run_events.h"

#include "main/app_state.h"
#include "switches/switches.h"
#include "native_layout/layout_manager.h"
#include "pane_relay/pane_relay.h"

namespace korvi {

namespace {

void on_exit_requested(const platform::AppHandle& app, platform::ExitRequestedEvent& request) {
  auto& state = app.state<AppState>();
  {
    std::lock_guard lock(state.exit_mutex);
    if (state.exit_requested) return;  // the second request goes through
    state.exit_requested = true;
  }
  // The hold keeps the application running until shutdown_task has stopped the server and called
  // app.exit.
  request.hold();
  app.runtime().spawn_blocking([app] { shutdown_task(app); });
}

void on_final_exit(const platform::AppHandle& app) {
  auto& state = app.state<AppState>();
  // Runs on every final exit, including after shutdown_task, so stop_server is reached even if it
  // already ran.
  std::lock_guard lock(state.supervisor_mutex);
  stop_server(state.supervisor);
}

void on_main_window_event(const platform::AppHandle& app, const platform::WindowEvent& event) {
  using Kind = platform::WindowEventKind;
  if (event.label != "main") return;
  bool native = native_child_webviews_enabled();
  // Failures here have nobody to act on them: they are dropped.
  switch (event.kind) {
    case Kind::Resized:
    case Kind::ScaleFactorChanged:
      if (native) {
        (void)apply_layout(app.state<NativeWebviewLayoutManager>(), app);
        (void)emit_host_layout(app, "main-host");
      } else {
        (void)emit_host_layout(app, "main");
      }
      break;
    case Kind::Moved:
      // In native mode a move needs no work. Only the non-native host follows the window and
      // re-emits its layout.
      if (!native) {
        follow_host_move(app, event.position.x, event.position.y);
        (void)emit_host_layout(app, "main");
      }
      break;
    default:
      break;
  }
}

}  // namespace

void shutdown_task(const platform::AppHandle& app) {
  auto& state = app.state<AppState>();
  {
    // Waits for a server start in progress, then stops what it recorded.
    std::lock_guard lock(state.supervisor_mutex);
    stop_server(state.supervisor);
  }
  app.exit(0);
}

void on_run_event(const platform::AppHandle& app, platform::RunEvent& event) {
  if (auto* request = std::get_if<platform::ExitRequestedEvent>(&event)) {
    on_exit_requested(app, *request);
  } else if (std::holds_alternative<platform::ExitEvent>(event)) {
    on_final_exit(app);
  } else if (auto* window = std::get_if<platform::WindowEvent>(&event)) {
    on_main_window_event(app, *window);
  }
}

}  // namespace korvi
