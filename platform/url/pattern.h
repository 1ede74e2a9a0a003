// Remote page patterns of the capability grants, such as "http://127.0.0.1:*/*".
//
// This is the small part of the URL Pattern syntax that the grants use: a literal scheme
// (http, https, ws, wss or ftp), a literal host (a domain name or an IPv4 address), a port
// that is a literal number or "*", and a path that is a literal or a literal ending in
// "/*". A pattern that leaves out the path, or whose path is empty, "/" or "/*", matches
// every path; query and fragment match anything when left out or empty. Credentials in the
// matched URL play no part. compile_pattern refuses every other pattern rather than match
// it differently from the URL Pattern standard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/url/url.h"

namespace korvi::platform::url {

class UrlPattern {
 public:
  // Whether the URL falls under the pattern.
  [[nodiscard]] bool matches(const Url& url) const;
  // Whether the pattern names a loopback host ("localhost" or 127.0.0.0/8) with any port.
  [[nodiscard]] bool is_loopback_any_port() const;
  // The text the pattern was compiled from.
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  friend Result<UrlPattern> compile_pattern(std::string_view text);

  enum class PathMatch { Any, Exact, Prefix };

  std::string text_;
  std::string scheme_;
  Host host_;
  bool any_port_ = false;
  // The one port that matches when `any_port_` is off; none stands for the default port.
  std::optional<std::uint16_t> port_;
  PathMatch path_match_ = PathMatch::Any;
  std::string path_;
};

[[nodiscard]] Result<UrlPattern> compile_pattern(std::string_view text);

}  // namespace korvi::platform::url
