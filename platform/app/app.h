// The application: built once from a builder (managed states, command handler, setup hook)
// and a context (assets, policy, grants, page scripts), then run on the main thread.
#pragma once

#include <functional>
#include <future>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/app_handle.h"
#include "platform/app/backend.h"
#include "platform/app/run_event.h"
#include "platform/app/state_registry.h"
#include "platform/app/tasks.h"
#include "platform/ipc/command.h"

namespace korvi::platform {

// What the platform needs of the application's context.
struct AppContext {
  // The decompressed bytes of an embedded asset by exact key ("/index.html"), or nothing.
  std::function<std::optional<std::string>(std::string_view key)> asset;
  // The Content-Security-Policy header value for the embedded page under `key`.
  std::function<std::string(std::string_view key)> content_security_policy;
  // The capability check of one call: ok, or the refusal text (which names the command).
  std::function<Status(const AccessRequest&)> check_access;
  // Put into every page's main frame at document start, in this order. The text
  // "__KORVI_CHANNEL_KEY__" in them is replaced by the web view's own channel key.
  std::vector<std::string> global_scripts;
  Icon default_icon;
};

using SetupHook = std::function<Status(const AppHandle& app)>;
using RunEventHandler = std::function<void(const AppHandle& app, RunEvent& event)>;

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(AppContext context, std::unique_ptr<Backend> backend, std::shared_ptr<StateRegistry> states,
          CommandHandler handler, SetupHook setup);
  ~AppCore();

  const AppContext& context() const { return context_; }
  Backend& backend() { return *backend_; }
  const StateRegistry& states() const { return *states_; }
  TaskRuntime& runtime() { return runtime_; }
  AppHandle handle() { return AppHandle(shared_from_this()); }

  bool is_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Marks the calling thread as the main thread (the one that runs the loop).
  void adopt_main_thread() { main_thread_ = std::this_thread::get_id(); }

  // Runs `fn` (returning a Result) on the main thread and waits for it.
  template <class F>
  auto on_main(F fn) -> std::invoke_result_t<F>;
  // The same for functions whose result has no error: `fallback` when the loop is gone.
  template <class F, class R = std::invoke_result_t<F>>
  R on_main_or(F fn, R fallback);

  // Runs the loop until exit; returns the exit code.
  int run(RunEventHandler handler);

  // From the backend, on the main thread.
  void window_event(const WindowEvent& event);
  void last_window_closed();
  // The system asks the program to end (a terminal's interrupt, the session ending): the
  // same exit request as closing the last window, so the exit path runs.
  void system_exit_requested();
  // A new document committed in `webview` at `url`: it has no listeners of the old one.
  void page_load_started(const WebviewBackend* webview, std::string_view url);
  // Keeps the event, until it listens, for the document that a load of `url` just started in
  // `webview` brings. A document at another address that commits first has taken that load's
  // place (the page, or a later load, led elsewhere): the event goes with the load it was for.
  void keep_for_document(const WebviewBackend& webview, std::string_view url, const std::string& event,
                         const std::string& payload_json);
  // `webview` is gone: its records go with it.
  void webview_closed(std::uint64_t webview_id);
  // How many web views have records (listeners or kept events); for tests.
  std::size_t tracked_webviews();
  void page_call(const std::shared_ptr<WindowBackend>& window,
                 const std::shared_ptr<WebviewBackend>& webview, std::string_view expected_key,
                 const std::string& message, Reply::Sender send);

  // From any thread.
  void request_exit(std::optional<int> code);
  [[nodiscard]] Status emit(std::optional<std::string_view> target_label, std::string_view event,
                            const Json& payload);

 private:
  void handle_exit_request(std::optional<int> code);
  void handle_platform_command(CommandCall& call);
  // `payload_json` is the payload already written as JSON text by our own writer.
  [[nodiscard]] Status emit_json_text(std::optional<std::string_view> target_label, std::string_view event,
                                      const std::string& payload_json);
  Window window_handle(const std::shared_ptr<WindowBackend>& backend);
  // Keeps the event for `webview` when its page does not listen for it yet: true when kept.
  bool keep_until_listening(const WebviewBackend& webview, const std::string& event, const std::string& script);

  AppContext context_;
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<StateRegistry> states_;
  CommandHandler handler_;
  SetupHook setup_;
  RunEventHandler run_handler_;
  TaskRuntime runtime_;
  std::thread::id main_thread_;
  bool exiting_ = false;

  // What the platform keeps for one web view, by its id (never reused), until it closes.
  struct PendingEvent {
    std::string event;
    std::string script;
  };
  struct PageRecord {
    // Event listeners by event name, with their ids.
    std::multimap<std::string, std::uint64_t> listeners;
    // Events that reached the web view before its page listened for them: a page that is
    // still loading when an event goes out gets it once it listens. Kept per document,
    // bounded by count and bytes.
    std::deque<PendingEvent> pending;
    std::size_t pending_bytes = 0;
    bool drop_reported = false;
    // The first document has committed: events kept for it survive that commit only.
    bool committed = false;
    // Events for the document that a load the shell started will bring, and its address.
    std::deque<PendingEvent> next_document;
    std::string next_document_url;
  };
  std::mutex listeners_mutex_;
  std::map<std::uint64_t, PageRecord> pages_;
  std::uint64_t next_listener_id_ = 1;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  AppHandle handle() const { return core_->handle(); }
  // Runs the loop on the calling thread, which becomes the main thread; the process ends
  // from inside it with the exit code.
  [[noreturn]] void run(RunEventHandler handler);
  // Runs the loop and returns its exit code (tests).
  int run_and_return(RunEventHandler handler) { return core_->run(std::move(handler)); }

 private:
  std::shared_ptr<AppCore> core_;
};

class AppBuilder {
 public:
  AppBuilder();

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    states_->manage<T>(std::move(state));
    return *this;
  }
  AppBuilder& on_command(CommandHandler handler);
  AppBuilder& setup(SetupHook hook);
  [[nodiscard]] Result<App> build(AppContext context, std::unique_ptr<Backend> backend);

 private:
  std::shared_ptr<StateRegistry> states_;
  CommandHandler handler_;
  SetupHook setup_;
};

// --- templates ---

namespace detail {
std::string loop_gone_text();
}

template <class F>
auto AppCore::on_main(F fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (is_main_thread()) return fn();
  // The promise is settled either by the job or, when the loop drops the job unrun, by the
  // guard's destructor, so a waiter never hangs on a loop that has ended.
  struct Guard {
    std::promise<R> promise;
    bool settled = false;
    ~Guard() {
      if (!settled) promise.set_value(fail(detail::loop_gone_text()));
    }
  };
  auto guard = std::make_shared<Guard>();
  auto future = guard->promise.get_future();
  bool posted = backend_->post_to_main([guard, fn = std::move(fn)]() mutable {
    guard->settled = true;
    guard->promise.set_value(fn());
  });
  if (!posted) return fail(detail::loop_gone_text());
  guard.reset();
  return future.get();
}

template <class F, class R>
R AppCore::on_main_or(F fn, R fallback) {
  if (is_main_thread()) return fn();
  auto result = on_main([fn = std::move(fn)]() mutable -> Result<R> { return fn(); });
  if (!result) return fallback;
  return std::move(*result);
}

}  // namespace korvi::platform
