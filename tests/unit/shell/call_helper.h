// Makes command calls against the headless shell and collects their one reply.
#pragma once

#include <chrono>
#include <future>

#include "fixture.h"
#include "main/dispatch.h"

namespace korvi::testing {

// served is true only when dispatch_command recognised the name. reply is a shared future filled
// through the call's Reply, either by the command or by call_command's not-found error, so each
// outcome resolves once.
struct CallOutcome {
  bool served = false;
  std::shared_future<Result<platform::Json>> reply;

  // Waits for the reply, pumping the main thread's queue meanwhile.
  Result<platform::Json> get(ShellFixture& shell) {
    while (reply.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) shell.backend().pump();
    // Runs only after the polling loop sees the future ready, so this get does not block the
    // thread that has to pump the backend.
    return reply.get();
  }
};

// Creates the labelled window if it is absent, then adds a child webview with the given label
// unless one is already there. Running it twice with the same labels changes nothing the second
// time.
inline platform::Window ensure_window(ShellFixture& shell, const std::string& window_label,
                                      const std::string& webview_label) {
  auto& backend = shell.backend();
  auto* window = backend.find(window_label);
  if (!window) {
    platform::WindowOptions options;
    options.label = window_label;
    (void)backend.create_window(options);
    window = backend.find(window_label);
  }
  bool has = false;
  // Scans every child rather than stopping at the first match, and a label that appears more than
  // once still sets has.
  for (auto& child : window->children) has |= child->options.label == webview_label;
  if (!has) {
    platform::WebviewOptions options;
    options.label = webview_label;
    (void)window->add_child_webview(options, {0, 0}, {10, 10});
  }
  // find gives a raw pointer, but platform::Window needs the owning shared pointer, so the window
  // is matched back to its entry in window_list. Reaching the abort means the window that was just
  // found or made is missing from the list.
  for (auto& candidate : backend.window_list) {
    if (candidate.get() == window) return platform::Window(shell.app().core(), candidate);
  }
  std::abort();
}

inline CallOutcome call_command(ShellFixture& shell, const std::string& name, platform::Payload payload,
                                const std::string& window_label = "main",
                                const std::string& webview_label = "main-host") {
  auto window = ensure_window(shell, window_label, webview_label);
  // front() is only a fallback before the label search. If several webviews carry the label, the
  // last one wins.
  platform::Webview webview = window.webviews().front();
  for (auto& candidate : window.webviews()) {
    if (candidate.label() == webview_label) webview = candidate;
  }
  // The promise sits behind a shared_ptr so the Reply lambda keeps it alive even if the reply
  // comes after this function returns.
  auto promise = std::make_shared<std::promise<Result<platform::Json>>>();
  CallOutcome outcome;
  outcome.reply = promise->get_future().share();
  platform::CommandCall call{name, std::move(payload), webview, window, shell.app(),
                             platform::Reply([promise](Result<platform::Json> answer) {
                               promise->set_value(std::move(answer));
                             })};
  outcome.served = dispatch_command(call);
  // Unserved names still get exactly one reply, an error built from command_not_found_text(name).
  // Without it, get() would poll forever.
  if (!outcome.served) call.reply.error(platform::command_not_found_text(name));
  return outcome;
}

inline platform::Payload json_payload(platform::Json value) { return platform::Payload{std::move(value)}; }

}  // namespace korvi::testing
