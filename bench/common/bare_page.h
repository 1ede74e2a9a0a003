// The pages of our bare WebKitGTK programs: the files korvi would serve, under the same
// "korvi" scheme and with the same Content-Security-Policy header, but served by nothing
// more than WebKitGTK itself. No korvi code is linked in; the files come from a source that
// the build exports (korvi_bench_plain_page in CMakeLists.txt).
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <span>

#include "bench/common/report.h"
#include <string>
#include <string_view>

namespace korvi::bench {

struct PlainFile {
  std::string_view key;  // "/index.html"
  std::string_view content_security_policy;
  std::string_view bytes;
};

// The exported files; defined by the generated source.
std::span<const PlainFile> plain_page();

// korvi's page API script (`window.__KORVI__`) as korvi puts it into pages, with a fixed
// channel key, and the name of the script-message handler it posts to; exported with the
// page, so that a bare program can time korvi's page-side work on the bare channel.
struct PageApi {
  std::string_view script;
  std::string_view channel;
};
PageApi korvi_page_api();

// Registers the "korvi" scheme on `context` as korvi does (secure, CORS-enabled) and serves
// plain_page() under "korvi://localhost". A bench report is answered with an empty page and
// handed to `on_report` (main thread).
void serve_plain_page(WebKitWebContext* context, std::function<void(const std::string&)> on_report);

// A toplevel window of korvi's main-window size holding one web view on `context`, shown.
WebKitWebView* open_bare_window(WebKitWebContext* context, WebKitUserContentManager* content);

}  // namespace korvi::bench
