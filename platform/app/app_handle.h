// A copyable handle to the running application, usable from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/state_registry.h"
#include "platform/app/tasks.h"
#include "platform/app/window.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace korvi::platform {

class AppCore;

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // The managed state of type T; one that was never managed is a fatal stop.
  template <class T>
  T& state() const {
    return states().get<T>();
  }
  const StateRegistry& states() const;

  TaskRuntime& runtime() const;

  // Runs `job` on the main thread: inline when already there, else queued (not waited for).
  // False when the loop is gone.
  bool run_on_main(std::function<void()> job) const;

  [[nodiscard]] Result<Window> create_window(const WindowOptions& options) const;
  // A window whose one web view covers it and shares its label.
  [[nodiscard]] Result<Window> create_webview_window(const WindowOptions& window, const WebviewOptions& webview) const;

  std::optional<Window> get_window(std::string_view label) const;
  // A web-view window by label (its web view has the same label).
  std::optional<Window> get_webview_window(std::string_view label) const;
  std::vector<Window> windows() const;
  // The web-view windows among them, in the same order.
  std::vector<Window> webview_windows() const;

  // Emits an event to every web view that listens for it.
  [[nodiscard]] Status emit(std::string_view event, const Json& payload) const;
  // Emits an event to every target (window or web view) with this label.
  [[nodiscard]] Status emit_to(std::string_view label, std::string_view event, const Json& payload) const;

  // Asks the loop to exit with `code`: the run-event handler sees an exit request first.
  // When the loop is gone, the process ends at once with `code`.
  void exit(int code) const;

  [[nodiscard]] Status open_external(const std::string& url) const;
  // Shows the folder dialog from any thread; `done` runs at most once, on a thread of the
  // dialog's own, so it may block. It is dropped without a call when no dialog can be shown.
  void pick_folder(FolderCallback done) const;

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<AppCore> core_;
};

}  // namespace korvi::platform
