// The shell on the headless backend with a host window in either pane mode, command calls
// from the host page or from a pane, and the events that reached a web view.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_helper.h"
#include "env_guard.h"
#include "pane_relay/pane_relay.h"

namespace korvi::testing {

enum class PaneMode { Native, Owned };

struct PaneShell {
  EnvGuard env;
  ShellFixture shell;
  PaneMode mode;

  explicit PaneShell(PaneMode mode = PaneMode::Native) : mode(mode) {
    env.set("KORVI_NATIVE_CHILD_WEBVIEWS", mode == PaneMode::Native ? std::nullopt : std::optional<std::string>("off"));
    env.set("KORVI_PANE_RELAY_DEBUG", std::nullopt);
    env.set("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", std::nullopt);
    platform::WindowOptions options;
    options.label = "main";
    options.inner_size = {1200, 800};
    if (mode == PaneMode::Native) {
      (void)backend().create_window(options);
      platform::WebviewOptions host;
      host.label = "main-host";
      (void)host_window()->add_child_webview(host, {0, 0}, {1200, 800});
    } else {
      platform::WebviewOptions host;
      host.label = "main";
      (void)backend().create_webview_window(options, host);
    }
    backend().calls.clear();
  }

  platform::AppHandle app() const { return shell.app(); }
  platform::testing::HeadlessBackend& backend() const { return shell.backend(); }
  platform::testing::HeadlessWindow* host_window() const { return backend().find("main"); }
  std::string host_label() const { return mode == PaneMode::Native ? "main-host" : "main"; }
  PaneRelayState& relay() const { return app().state<PaneRelayState>(); }
  NativeWebviewLayoutManager& layout() const { return app().state<NativeWebviewLayoutManager>(); }

  // A command from the host page.
  Result<platform::Json> host_call(const std::string& name, platform::Json args) {
    return call_command(shell, name, json_payload(std::move(args)), "main", host_label()).get(shell);
  }
  // A command from a page in `window_label`'s web view `webview_label`.
  Result<platform::Json> call_from(const std::string& window_label, const std::string& webview_label,
                                   const std::string& name, platform::Json args) {
    return call_command(shell, name, json_payload(std::move(args)), window_label, webview_label).get(shell);
  }

  platform::testing::HeadlessWebview* webview(const std::string& window_label, const std::string& label) const {
    auto* window = backend().find(window_label);
    if (!window) return nullptr;
    for (auto& child : window->children) {
      if (child->options.label == label && !child->closed) return child.get();
    }
    return nullptr;
  }

  // The page of that web view listens for `event`, as a page does through the page API.
  void listen(const std::string& window_label, const std::string& label, const std::string& event) {
    std::shared_ptr<platform::WindowBackend> window;
    for (auto& candidate : backend().window_list) {
      if (candidate->options.label == window_label) window = candidate;
    }
    ASSERT_TRUE(window);
    std::shared_ptr<platform::WebviewBackend> target;
    for (auto& child : backend().find(window_label)->children) {
      if (child->options.label == label) target = child;
    }
    ASSERT_TRUE(target);
    std::optional<Result<platform::Json>> answer;
    app().core()->page_call(window, target, "k",
                            R"({"key":"k","cmd":"platform:event.listen","payload":{"event":")" + event + R"("}})",
                            [&](Result<platform::Json> a) { answer = std::move(a); });
    backend().pump();
    ASSERT_TRUE(answer && *answer);
  }

  // The payloads, as JSON text, of every `event` that reached the web view.
  std::vector<std::string> payloads(const std::string& window_label, const std::string& label,
                                    const std::string& event) const {
    std::vector<std::string> out;
    auto* target = webview(window_label, label);
    if (!target) return out;
    const std::string head = "dispatch(\"" + event + "\",";
    for (const auto& script : target->evaluated) {
      auto at = script.find(head);
      if (at == std::string::npos || !script.ends_with(");")) continue;
      at += head.size();
      out.push_back(script.substr(at, script.size() - 2 - at));
    }
    return out;
  }

  // Calls recorded since the last clear that begin with one of `prefixes`.
  std::vector<std::string> calls_of(std::initializer_list<std::string_view> prefixes) const {
    std::vector<std::string> out;
    for (const auto& call : backend().calls) {
      for (auto prefix : prefixes) {
        if (call.starts_with(prefix)) {
          out.push_back(call);
          break;
        }
      }
    }
    return out;
  }
};

inline std::string error_of(const Result<platform::Json>& reply) { return reply ? "ok: " + reply->dump() : reply.error(); }

}  // namespace korvi::testing
