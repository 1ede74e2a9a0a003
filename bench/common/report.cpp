/*
 * Recognises bench report paths and percent-decodes, with GLib, the text between the
 * "/bench-result/" prefix and the ".html" suffix.
 */
#include "bench/common/report.h"

#include <glib.h>

namespace korvi::bench {

std::optional<std::string> report_in_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/bench-result/";
  constexpr std::string_view kSuffix = ".html";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return std::nullopt;
  std::string encoded(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size()));
  gchar* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
  // Text that cannot be decoded still yields a report, an error object that drivers reject.
  if (!decoded) return std::string(R"({"error":"the report is not percent-encoded text"})");
  std::string text = decoded;
  g_free(decoded);
  return text;
}

}  // namespace korvi::bench
