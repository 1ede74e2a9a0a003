// The host web view's navigation: its hook, and pointing it at the server.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "main/app_state.h"
#include "platform/app/app_handle.h"
#include "platform/core/result.h"

namespace korvi {

// Decides one navigation of the host web view; true lets it go ahead. Outside web
// addresses are handed to the desktop's default handler, refusals are reported on standard
// error.
bool on_host_navigation(const platform::AppHandle& app, const std::shared_ptr<OriginCell>& origin,
                        const std::string& url);

// The hook as installed on the host web view: it holds the application weakly (the
// application owns the web view that holds the hook) and owns its origin reference. Once
// the application is gone it lets nothing through.
platform::NavigationHandler host_navigation_handler(const platform::AppHandle& app,
                                                    std::shared_ptr<OriginCell> origin);

// The hook of the pane web views and pane windows: a pane goes wherever its page leads it,
// but a load on the server's origin once the server no longer holds its port is refused (and
// reported), as it is in the host web view.
platform::NavigationHandler pane_navigation_handler(std::shared_ptr<OriginCell> origin);

// Whether a download may be saved: only one that a document of the running server's origin
// asked for, as far as the engine tells it. The web view shows a document of that origin, the
// download fetches from that origin (a blob made by such a document counts), and it is not a
// frame's own load, which an outside frame may have led there. Any other is cancelled.
bool download_allowed(const platform::DownloadRequest& request, const std::optional<std::string>& server_origin);

// The download hook of the shell's web views (the host web view and the panes): it judges each
// download against the origin recorded at that moment.
platform::DownloadHandler download_handler(std::shared_ptr<OriginCell> origin);

// Points the host web view ("main-host" in window "main", or the web-view window "main")
// at `url`. Errors: "非法 URL {}: {}", "主窗口不存在", "宿主 Webview 不存在", "拒绝导航: {}"
// when the hook refuses the address, or the navigation's own failure.
[[nodiscard]] Status navigate_host(const platform::AppHandle& app, const std::string& url);

// Whether the address is one of the start page's (the application's own origin).
[[nodiscard]] bool is_start_page(std::string_view url);

// What the host web view shows when a report is to reach the start page.
enum class HostShown {
  StartPage,  // the start page: the report goes there as it is
  Led,        // another page, which it was led away from to the start page
  Kept,       // a page that the report does not belong to, which it stays on
};

// Decides, on the main thread, whether a report belongs where the host web view is, by the
// address it shows (and what else the caller knows then).
using BelongsCheck = std::function<bool(const std::string& shown_url)>;

// Leads the host web view back to the start page when it shows another page (one of a server
// that is gone); the start page that this load brings gets the event once it listens. Nothing
// when it shows the start page, and nothing at all when `belongs` (if given) says the report
// does not belong there. Decided and done in one step on the main thread, so that no other
// load comes between.
[[nodiscard]] Result<HostShown> lead_host_to_start_page(const platform::AppHandle& app, std::string_view event,
                                                        const platform::Json& payload,
                                                        BelongsCheck belongs = nullptr);

}  // namespace korvi
