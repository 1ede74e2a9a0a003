#include "main/navigation.h"

#include "main/navigation_policy.h"
#include "platform/app/app.h"
#include "switches/switches.h"
#include "platform/core/app_origin.h"
#include "platform/url/url.h"
#include "platform/core/stderr.h"

namespace korvi {

bool on_host_navigation(const platform::AppHandle& app, const std::shared_ptr<OriginCell>& origin,
                        const std::string& url) {
  // The server's origin counts only while the server holds its port; a load there once
  // another program holds it is judged as one with no server, and so refused.
  const ServerLoad load = judge_server_load(*origin, url);
  const auto server_origin = load == ServerLoad::Trusted ? recorded_origin(*origin) : std::nullopt;
  switch (navigation_policy(url, server_origin)) {
    case NavigationDecision::Allow:
      return true;
    case NavigationDecision::OpenExternal:
      if (auto opened = app.open_external(url); !opened) {
        write_stderr("[desktop] 打开外链失败: " + opened.error() + "\n");
      }
      return false;
    case NavigationDecision::Deny:
      write_stderr("[desktop] 拒绝导航: " + url + "\n");
      return false;
  }
  return false;
}

platform::NavigationHandler host_navigation_handler(const platform::AppHandle& app,
                                                    std::shared_ptr<OriginCell> origin) {
  // The application owns the web view that holds this hook, so the hook holds the
  // application weakly: a strong handle would keep both alive for ever.
  std::weak_ptr<platform::AppCore> weak = app.core();
  return [weak = std::move(weak), origin = std::move(origin)](const std::string& url) {
    auto core = weak.lock();
    if (!core) return false;
    return on_host_navigation(platform::AppHandle(std::move(core)), origin, url);
  };
}

platform::NavigationHandler pane_navigation_handler(std::shared_ptr<OriginCell> origin) {
  return [origin = std::move(origin)](const std::string& url) {
    if (judge_server_load(*origin, url) != ServerLoad::Refused) return true;
    write_stderr("[desktop] 拒绝导航: " + url + "\n");
    return false;
  };
}

bool download_allowed(const platform::DownloadRequest& request, const std::optional<std::string>& server_origin) {
  if (!server_origin || request.source != platform::DownloadSource::WebView) return false;
  return is_on_origin(request.document_url, *server_origin) && is_on_origin(request.url, *server_origin);
}

platform::DownloadHandler download_handler(std::shared_ptr<OriginCell> origin) {
  return [origin = std::move(origin)](const platform::DownloadRequest& request) {
    // A download fetches from whoever holds the server's port: the server's origin counts
    // only while the server still holds it.
    const bool trusted = judge_server_load(*origin, request.url) == ServerLoad::Trusted;
    return download_allowed(request, trusted ? recorded_origin(*origin) : std::nullopt);
  };
}

namespace {

// The host web view, looked up on the main thread.
Result<platform::Webview> host_webview(const platform::AppHandle& app) {
  if (native_child_webviews_enabled()) {
    auto window = app.get_window("main");
    if (!window) return fail("主窗口不存在");
    for (const auto& webview : window->webviews()) {
      if (webview.label() == "main-host") return webview;
    }
    return fail("宿主 Webview 不存在");
  }
  auto window = app.get_webview_window("main");
  if (!window) return fail("主窗口不存在");
  auto webviews = window->webviews();
  if (webviews.empty()) return fail("主窗口不存在");
  return webviews.front();
}

}  // namespace

Status navigate_host(const platform::AppHandle& app, const std::string& url) {
  auto parsed = platform::url::parse(url);
  if (!parsed) return fail("非法 URL " + url + ": " + parsed.error());
  // Called from the boot's worker: the lookup and the load are one step on the main thread,
  // so the hand-off to the web view waits for the loop once, not once for every call.
  auto navigated = app.core()->on_main([app, href = parsed->href()]() -> Status {
    auto webview = host_webview(app);
    if (!webview) return fail(std::move(webview).error());
    return webview->navigate(href);
  });
  // The hook has printed why; the boot's report names the address.
  if (!navigated && navigated.error() == platform::kNavigationRefused) return fail("拒绝导航: " + parsed->href());
  return navigated;
}

Result<HostShown> lead_host_to_start_page(const platform::AppHandle& app, std::string_view event,
                                          const platform::Json& payload, BelongsCheck belongs) {
  return app.core()->on_main(
      [app, event = std::string(event), payload, belongs = std::move(belongs)]() -> Result<HostShown> {
        auto webview = host_webview(app);
        if (!webview) return fail(std::move(webview).error());
        const std::string start_page = std::string(platform::kAppOrigin) + "/index.html";
        // Before its first document commits the host shows nothing, and that document is the
        // start page it was made with, which gets the event as it is. A second load of it
        // would race the first one's commit, and the event could go with the first document.
        std::string shown = webview->url();
        if (shown.empty()) shown = start_page;
        if (belongs && !belongs(shown)) return HostShown::Kept;
        if (is_start_page(shown)) return HostShown::StartPage;
        KORVI_TRY(webview->navigate_with_event(start_page, event, payload));
        return HostShown::Led;
      });
}

bool is_start_page(std::string_view url) { return url.starts_with(std::string(platform::kAppOrigin) + "/"); }

}  // namespace korvi
