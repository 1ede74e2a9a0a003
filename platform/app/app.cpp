/*
 * Implements the application core. AppHandle calls forward to one shared AppCore, which runs each
 * backend call on the main thread through on_main and waits for its result. AppCore runs the loop:
 * the setup hook, then ReadyEvent, then window and exit events to the run handler. A page message
 * is parsed and checked for access, then answered here ("platform:" commands) or by the
 * application's command handler. Emitted events become a dispatch script evaluated in each target
 * web view. Listeners and events that wait for a listener live per web view in pages_, under
 * listeners_mutex_.
 */
#include "platform/app/app.h"

#include <cstdlib>
#include <unistd.h>

#include "platform/core/fatal.h"
#include "platform/ipc/page_api.h"
#include "platform/core/stderr.h"

namespace korvi::platform {

namespace detail {
// The failure text on_main returns when the loop can no longer run a job.
std::string loop_gone_text() { return "the event loop is no longer running"; }
}  // namespace detail

namespace {

// The script that hands one event to the page's listeners.
std::string event_script(std::string_view event, const std::string& payload_json) {
  // The event name is JSON-encoded so it arrives as a string literal, while the payload text goes
  // in unchanged; "ready" with payload "{}" gives
  // window.__KORVI_INTERNAL__&&window.__KORVI_INTERNAL__.dispatch("ready",{});, which does nothing
  // on a page without the internal object.
  return "window.__KORVI_INTERNAL__&&window.__KORVI_INTERNAL__.dispatch(" + write_json(Json(std::string(event))) +
         "," + payload_json + ");";
}

}  // namespace

// --- AppHandle ---

const StateRegistry& AppHandle::states() const { return core_->states(); }
TaskRuntime& AppHandle::runtime() const { return core_->runtime(); }

// On the main thread the job runs at once; elsewhere it is only queued, without waiting, and the
// result is whether the backend accepted it.
bool AppHandle::run_on_main(std::function<void()> job) const {
  if (core_->is_main_thread()) {
    job();
    return true;
  }
  return core_->backend().post_to_main(std::move(job));
}

// A snapshot of the backend's windows taken on the main thread; when the loop is gone the fallback
// makes it empty. Each Window keeps the core alive.
std::vector<Window> AppHandle::windows() const {
  auto core = core_;
  auto backends = core->on_main_or([core] { return core->backend().windows(); },
                                   std::vector<std::shared_ptr<WindowBackend>>());
  std::vector<Window> out;
  for (auto& backend : backends) out.emplace_back(core, std::move(backend));
  return out;
}

// A backend failure and a loop that has ended both come back as the failure text.
Result<Window> AppHandle::create_window(const WindowOptions& options) const {
  auto core = core_;
  auto window = core->on_main([core, options] { return core->backend().create_window(options); });
  if (!window) return fail(window.error());
  return Window(core, std::move(*window));
}

Result<Window> AppHandle::create_webview_window(const WindowOptions& window_options, const WebviewOptions& webview) const {
  auto core = core_;
  auto window =
      core->on_main([core, window_options, webview] { return core->backend().create_webview_window(window_options, webview); });
  if (!window) return fail(window.error());
  return Window(core, std::move(*window));
}

// Filters the same snapshot, so it costs one trip to the main thread.
std::vector<Window> AppHandle::webview_windows() const {
  auto all = windows();
  std::erase_if(all, [](const Window& window) { return !window.is_webview_window(); });
  return all;
}

// Each lookup takes a fresh snapshot and returns the first window with that exact label.
std::optional<Window> AppHandle::get_window(std::string_view label) const {
  for (auto& window : windows()) {
    if (window.label() == label) return window;
  }
  return std::nullopt;
}

std::optional<Window> AppHandle::get_webview_window(std::string_view label) const {
  for (auto& window : windows()) {
    if (window.label() == label && window.is_webview_window()) return window;
  }
  return std::nullopt;
}

// No target label means every web view of every window.
Status AppHandle::emit(std::string_view event, const Json& payload) const {
  return core_->emit(std::nullopt, event, payload);
}

Status AppHandle::emit_to(std::string_view label, std::string_view event, const Json& payload) const {
  return core_->emit(label, event, payload);
}

void AppHandle::exit(int code) const { core_->request_exit(code); }

Status AppHandle::open_external(const std::string& url) const {
  auto core = core_;
  return core->on_main([core, url] { return core->backend().open_external(url); });
}

// The outer optional is empty when no answer ever came; the inner one is the picked folder, or
// empty when the dialog was cancelled.
void AppHandle::pick_folder(FolderCallback done) const {
  auto core = core_;
  // The dialog lives on the main thread; its answer is handed to a thread of its own, so the
  // callback may block without holding up the loop or a task worker.
  auto answer = std::make_shared<std::promise<std::optional<std::optional<std::string>>>>();
  auto future = answer->get_future();
  struct Settle {
    std::shared_ptr<std::promise<std::optional<std::optional<std::string>>>> promise;
    bool settled = false;
    ~Settle() {
      if (!settled) promise->set_value(std::nullopt);
    }
  };
  auto settle = std::make_shared<Settle>();
  settle->promise = answer;
  bool posted = core->backend().post_to_main([core, settle]() mutable {
    core->backend().show_folder_dialog([settle](std::optional<std::string> picked) {
      settle->settled = true;
      settle->promise->set_value(std::optional<std::optional<std::string>>(std::move(picked)));
    });
  });
  // After this, only the posted job and the dialog callback hold the Settle, so when they are
  // destroyed without an answer its destructor settles the promise with no answer.
  settle.reset();
  (void)posted;
  // The detached thread waits for the answer; with no answer, done is never called.
  std::thread([future = std::move(future), done = std::move(done)]() mutable {
    auto outcome = future.get();
    if (outcome) done(std::move(*outcome));
    // No answer: the callback is dropped without a call.
  }).detach();
}

// --- AppCore ---

AppCore::AppCore(AppContext context, std::unique_ptr<Backend> backend,
                 std::shared_ptr<StateRegistry> states, CommandHandler handler, SetupHook setup)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      states_(std::move(states)),
      handler_(std::move(handler)),
      setup_(std::move(setup)),
      main_thread_(std::this_thread::get_id()) {}

AppCore::~AppCore() = default;

// shared_from_this needs the core owned by a shared_ptr, as AppBuilder::build makes it.
Window AppCore::window_handle(const std::shared_ptr<WindowBackend>& backend) {
  return Window(shared_from_this(), backend);
}

// The constructor recorded the constructing thread; the thread running the loop takes over here.
// The setup hook runs inside the loop's start callback, before ReadyEvent, and its failure stops
// the program through fatal_stop.
int AppCore::run(RunEventHandler handler) {
  adopt_main_thread();
  run_handler_ = std::move(handler);
  return backend_->run_loop([this] {
    if (setup_) {
      auto status = setup_(handle());
      if (!status) fatal_stop("error while running the setup hook: " + status.error());
    }
    RunEvent ready = ReadyEvent{};
    if (run_handler_) run_handler_(handle(), ready);
  });
}

void AppCore::window_event(const WindowEvent& event) {
  RunEvent run_event = event;
  if (run_handler_) run_handler_(handle(), run_event);
}

// Carries no code, so the run handler may hold it, and the final code is 0.
void AppCore::last_window_closed() { handle_exit_request(std::nullopt); }

void AppCore::system_exit_requested() { handle_exit_request(std::nullopt); }

void AppCore::request_exit(std::optional<int> code) {
  auto self = shared_from_this();
  // Always through the loop, even from the main thread, so that a command asking for the
  // exit gets its reply out first.
  if (!backend_->post_to_main([self, code] { self->handle_exit_request(code); })) {
    // The loop has ended: nothing can hold this exit back any more.
    std::fflush(nullptr);
    // _Exit runs no destructors or exit handlers, hence the flush of every stdio stream just
    // before.
    std::_Exit(code.value_or(0));
  }
}

// Once exiting_ is set, later requests, including any made during the ExitEvent handler, do
// nothing. A handler that holds the request leaves the loop running. With no code, ExitEvent
// carries 0 and the backend stops with 0.
void AppCore::handle_exit_request(std::optional<int> code) {
  if (exiting_) return;
  RunEvent request = ExitRequestedEvent(code);
  if (run_handler_) run_handler_(handle(), request);
  if (std::get<ExitRequestedEvent>(request).held()) return;
  exiting_ = true;
  RunEvent final_event = ExitEvent{code.value_or(0)};
  if (run_handler_) run_handler_(handle(), final_event);
  backend_->stop(code.value_or(0));
}

void AppCore::page_load_started(const WebviewBackend* webview, std::string_view url) {
  std::lock_guard lock(listeners_mutex_);
  PageRecord& page = pages_[webview->id()];
  page.listeners.clear();
  // Events kept for the first document survive its commit; a later document starts afresh.
  if (page.committed) {
    page.pending.clear();
    page.pending_bytes = 0;
    page.drop_reported = false;
  }
  page.committed = true;
  if (url == page.next_document_url) {
    for (auto& kept : page.next_document) {
      page.pending_bytes += kept.event.size() + kept.script.size();
      page.pending.push_back(std::move(kept));
    }
  }
  page.next_document.clear();
  page.next_document_url.clear();
}

// Only one address is kept at a time; keeping for a new address discards the events kept for the
// old one.
void AppCore::keep_for_document(const WebviewBackend& webview, std::string_view url, const std::string& event,
                                const std::string& payload_json) {
  std::lock_guard lock(listeners_mutex_);
  PageRecord& page = pages_[webview.id()];
  // A load of another address has taken the place of the one the kept events were for.
  if (page.next_document_url != url) page.next_document.clear();
  page.next_document_url = std::string(url);
  page.next_document.push_back({event, event_script(event, payload_json)});
}

void AppCore::webview_closed(std::uint64_t webview_id) {
  std::lock_guard lock(listeners_mutex_);
  pages_.erase(webview_id);
}

std::size_t AppCore::tracked_webviews() {
  std::lock_guard lock(listeners_mutex_);
  return pages_.size();
}

Status AppCore::emit(std::optional<std::string_view> target_label, std::string_view event,
                     const Json& payload) {
  return emit_json_text(target_label, event, write_json(payload));
}

// The script is built once and every value is captured by copy for the job on the main thread.
// With a target, only web views with exactly that label get it. Events kept for later are not
// evaluated now, and eval failures are joined with "; " into one failure.
Status AppCore::emit_json_text(std::optional<std::string_view> target_label, std::string_view event,
                               const std::string& payload_json) {
  const std::string script = event_script(event, payload_json);
  auto self = shared_from_this();
  std::string target = target_label ? std::string(*target_label) : std::string();
  bool any_target = !target_label.has_value();
  std::string event_name(event);
  return on_main([self, script, target, any_target, event_name]() -> Status {
    std::string failures;
    for (auto& window : self->backend_->windows()) {
      for (auto& webview : window->webviews()) {
        if (!any_target && webview->label() != target) continue;
        if (self->keep_until_listening(*webview, event_name, script)) continue;
        auto status = webview->eval(script);
        if (!status) failures += (failures.empty() ? "" : "; ") + status.error();
      }
    }
    if (!failures.empty()) return fail(failures);
    return {};
  });
}

bool AppCore::keep_until_listening(const WebviewBackend& webview, const std::string& event,
                                   const std::string& script) {
  // Enough for everything a page starting up is sent, bounded so that a page that never
  // listens cannot take the process's memory.
  constexpr std::size_t kMaxPendingEvents = 4096;
  // 8 << 20 is 8388608 bytes, the 8 MiB of the log line.
  constexpr std::size_t kMaxPendingBytes = std::size_t(8) << 20;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(listeners_mutex_);
    PageRecord& page = pages_[webview.id()];
    // The first call for a web view creates its record. A listener for this event means the caller
    // evaluates the script now.
    if (page.listeners.contains(event)) return false;
    page.pending.push_back({event, script});
    page.pending_bytes += event.size() + script.size();
    // The newest event stays even when it alone is over the byte bound.
    while (page.pending.size() > 1 &&
           (page.pending.size() > kMaxPendingEvents || page.pending_bytes > kMaxPendingBytes)) {
      page.pending_bytes -= page.pending.front().event.size() + page.pending.front().script.size();
      page.pending.pop_front();
      ++dropped;
    }
    // drop_reported is reset when a new document commits, so each document logs at most once.
    if (dropped == 0 || page.drop_reported) return true;
    page.drop_reported = true;
  }
  // Once per document, so that a page that never listens does not flood the log.
  const std::string line = "[desktop] web view \"" + webview.label() + "\" has not listened for the events " +
                           "sent to it: more than 4096 events or 8 MiB waiting, the oldest are dropped\n";
  // Written after the lock is released, so logging never holds up listeners_mutex_.
  write_stderr(line);
  return true;
}

// Parses the message, checks access, then dispatches. Every failure goes back to the page through
// the same Reply.
void AppCore::page_call(const std::shared_ptr<WindowBackend>& window,
                        const std::shared_ptr<WebviewBackend>& webview, std::string_view expected_key,
                        const std::string& message, Reply::Sender send) {
  auto self = shared_from_this();
  // Replies go back on the main thread, whichever thread answers.
  Reply reply([self, send = std::move(send)](Result<Json> answer) {
    if (self->is_main_thread()) {
      send(std::move(answer));
      return;
    }
    // The answer moves into a shared_ptr so the posted job stays copyable; when the post fails,
    // the reply is dropped.
    auto shared_answer = std::make_shared<Result<Json>>(std::move(answer));
    (void)self->backend_->post_to_main([send, shared_answer] { send(std::move(*shared_answer)); });
  });

  // Parsing checks the message against expected_key, the web view's channel key; a mismatch or bad
  // message is answered with the parse error.
  auto parsed = ipc::parse_page_message(message, expected_key);
  if (!parsed) {
    reply.error(parsed.error());
    return;
  }
  // Without a check_access function in the context, every command passes.
  if (context_.check_access) {
    auto allowed = context_.check_access(
        AccessRequest{parsed->command, webview->label(), window->label(), webview->url()});
    if (!allowed) {
      reply.error(allowed.error());
      return;
    }
  }
  CommandCall call{parsed->command, std::move(parsed->payload), Webview(self, webview),
                   window_handle(window), handle(), std::move(reply)};
  if (call.name.starts_with("platform:")) {
    handle_platform_command(call);
    return;
  }
  // "plugin:" commands are always refused here, as is any command when there is no handler or the
  // handler returns false.
  if (call.name.starts_with("plugin:") || !handler_ || !handler_(call)) {
    call.reply.error(command_not_found_text(call.name));
  }
}

void AppCore::handle_platform_command(CommandCall& call) {
  const Json* args = call.payload.json();
  auto string_arg = [&](const char* key) -> Result<std::string> {
    // Any missing, non-object or non-string argument gives the same error, naming the key and the
    // command.
    if (!args || !args->is_object() || !args->contains(key) || !(*args)[key].is_string()) {
      return fail("invalid args `" + std::string(key) + "` for command `" + call.name +
                  "`: expected a string");
    }
    return (*args)[key].get<std::string>();
  };
  auto payload_arg = [&]() -> Json {
    // Without a "payload" key the event carries a default-constructed Json.
    if (args && args->is_object() && args->contains("payload")) return (*args)["payload"];
    return Json();
  };
  const std::string& name = call.name;
  if (name == "platform:event.listen") {
    auto event = string_arg("event");
    if (!event) return call.reply.error(event.error());
    const WebviewBackend* webview = call.webview.backend().get();
    std::vector<std::string> due;
    std::uint64_t id;
    {
      std::lock_guard lock(listeners_mutex_);
      // Ids count up from 1 across all web views; the multimap lets one event have several
      // listeners.
      id = next_listener_id_++;
      PageRecord& page = pages_[webview->id()];
      page.listeners.emplace(*event, id);
      // Only waiting events with this name are taken, in their arrival order; others stay for
      // their own listener.
      std::erase_if(page.pending, [&](const PendingEvent& pending) {
        if (pending.event != *event) return false;
        page.pending_bytes -= pending.event.size() + pending.script.size();
        due.push_back(pending.script);
        return true;
      });
    }
    call.reply.ok(id);
    // After the reply, so the page has its handler in place when these arrive.
    for (const auto& script : due) (void)call.webview.backend()->eval(script);
    return;
  }
  if (name == "platform:event.unlisten") {
    auto event = string_arg("event");
    if (!event) return call.reply.error(event.error());
    // args is known to be an object here, since string_arg succeeded.
    if (!args->contains("id") || !(*args)["id"].is_number_unsigned()) {
      return call.reply.error("invalid args `id` for command `" + name + "`: expected an id");
    }
    std::uint64_t id = (*args)["id"].get<std::uint64_t>();
    std::lock_guard lock(listeners_mutex_);
    auto& entries = pages_[call.webview.backend()->id()].listeners;
    // Removes at most one entry, the one with this event and id; an unknown id still answers null.
    for (auto it = entries.lower_bound(*event); it != entries.end() && it->first == *event; ++it) {
      if (it->second == id) {
        entries.erase(it);
        break;
      }
    }
    return call.reply.ok(nullptr);
  }
  if (name == "platform:event.emit") {
    auto event = string_arg("event");
    if (!event) return call.reply.error(event.error());
    // Goes to every web view, the calling one included, and runs at once since page calls arrive
    // on the main thread.
    auto status = emit(std::nullopt, *event, payload_arg());
    return status ? call.reply.ok(nullptr) : call.reply.error(status.error());
  }
  if (name == "platform:event.emit_to") {
    auto target = string_arg("target");
    if (!target) return call.reply.error(target.error());
    auto event = string_arg("event");
    if (!event) return call.reply.error(event.error());
    auto status = emit(*target, *event, payload_arg());
    return status ? call.reply.ok(nullptr) : call.reply.error(status.error());
  }
  // The window commands act on the window of the calling web view.
  auto& window = *call.window.backend();
  if (name == "platform:window.title") return call.reply.ok(window.title());
  if (name == "platform:window.set_title") {
    auto title = string_arg("title");
    if (!title) return call.reply.error(title.error());
    auto status = window.set_title(*title);
    return status ? call.reply.ok(nullptr) : call.reply.error(status.error());
  }
  if (name == "platform:window.inner_size") {
    auto size = window.inner_size();
    if (!size) return call.reply.error(size.error());
    return call.reply.ok(Json{{"width", size->width}, {"height", size->height}});
  }
  if (name == "platform:window.outer_position") {
    auto position = window.outer_position();
    if (!position) return call.reply.error(position.error());
    return call.reply.ok(Json{{"x", position->x}, {"y", position->y}});
  }
  if (name == "platform:window.scale_factor") {
    auto scale = window.scale_factor();
    if (!scale) return call.reply.error(scale.error());
    return call.reply.ok(*scale);
  }
  if (name == "platform:webview.bounds") {
    auto bounds = call.webview.backend()->bounds();
    if (!bounds) return call.reply.error(bounds.error());
    return call.reply.ok(Json{{"x", bounds->position.x},
                              {"y", bounds->position.y},
                              {"width", bounds->size.width},
                              {"height", bounds->size.height}});
  }
  // Any other "platform:" name is answered as unknown.
  call.reply.error(command_not_found_text(name));
}

// --- App ---

void App::run(RunEventHandler handler) {
  // _Exit skips destructors, so the core and backend are never destroyed; the flush keeps buffered
  // output.
  int code = core_->run(std::move(handler));
  std::fflush(nullptr);
  std::_Exit(code);
}

// --- AppBuilder ---

AppBuilder::AppBuilder() : states_(std::make_shared<StateRegistry>()) {}

AppBuilder& AppBuilder::on_command(CommandHandler handler) {
  // A later call replaces the earlier handler; there is only one.
  handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Result<App> AppBuilder::build(AppContext context, std::unique_ptr<Backend> backend) {
  if (!backend) return fail("no windowing backend");
  // The handler and setup hook are moved out, so the builder holds neither afterwards; the states
  // are shared, not copied.
  auto core = std::make_shared<AppCore>(std::move(context), std::move(backend), states_,
                                        std::move(handler_), std::move(setup_));
  // The backend gets a raw pointer to the core; the core owns the backend, so the backend never
  // outlives it.
  core->backend().attach(core.get());
  return App(std::move(core));
}

}  // namespace korvi::platform
