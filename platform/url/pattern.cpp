/*
 * Compiles a narrow subset of URL pattern text into a UrlPattern and tests parsed Urls against it.
 * compile_pattern reads the text in a fixed order: the scheme up to "://", an optional empty query
 * or fragment tail, the authority up to the first "/", then the host and port split at the first
 * ":", and finally the path. It refuses anything outside that subset. The host goes through
 * parse_host and a port equal to the scheme's default is dropped, so both compare directly with a
 * parsed Url's own host record and port.
 */
#include "platform/url/pattern.h"

#include "platform/url/internal.h"

namespace korvi::platform::url {

namespace {

// Only letters, digits, '-' and '.' are allowed, so brackets, '*', '%' and non-ASCII hosts are
// refused before parse_host runs.
bool is_literal_host_char(char c) {
  return detail::is_ascii_alpha(c) || detail::is_ascii_digit(c) || c == '-' || c == '.';
}

// Characters that stand for themselves in a pattern's path and need no canonicalising.
bool is_literal_path_char(char c) {
  return detail::is_ascii_alpha(c) || detail::is_ascii_digit(c) || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// "." and ".." segments would be normalised away in the URL but not in the pattern.
bool has_dot_segment(std::string_view path) {
  return detail::any_piece(path, '/', [](std::string_view segment) { return segment == "." || segment == ".."; });
}

Result<std::string> compile_scheme(std::string_view text) {
  std::string scheme;
  for (char c : text) scheme += detail::ascii_lower(c);
  // Lowercasing comes first, so "HTTPS" compiles to "https"; "file" and every unlisted scheme
  // fail.
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    return scheme;
  }
  return fail("unsupported scheme in URL pattern");
}

}  // namespace

Result<UrlPattern> compile_pattern(std::string_view text) {
  UrlPattern pattern;
  pattern.text_ = std::string(text);

  // The scheme, up to "://".
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return fail("URL pattern without \"://\"");
  auto scheme = compile_scheme(text.substr(0, scheme_end));
  if (!scheme) return fail(std::move(scheme).error());
  pattern.scheme_ = std::move(*scheme);
  // Skips the three characters of "://".
  std::string_view rest = text.substr(scheme_end + 3);

  // An empty query and fragment match anything, like a missing one; a "?" right after "*"
  // would make the wildcard optional instead, and is refused.
  const std::size_t query_start = rest.find_first_of("?#");
  if (query_start != std::string_view::npos) {
    const std::string_view tail = rest.substr(query_start);
    // Only a bare "?", "#" or "?#" may end the pattern; for example "?a" and "#?" both fail.
    if (tail != "?" && tail != "#" && tail != "?#") return fail("URL pattern with a query or fragment");
    if (tail[0] == '?' && query_start > 0 && rest[query_start - 1] == '*') {
      return fail("URL pattern with a \"?\" modifier");
    }
    rest = rest.substr(0, query_start);
  }

  // The host and port, up to the path.
  const std::size_t path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);
  const std::string_view path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  const std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return fail("URL pattern without a port");
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = authority.substr(colon + 1);

  if (host.empty()) return fail("URL pattern without a host");
  for (char c : host) {
    if (!is_literal_host_char(c)) return fail("unsupported host in URL pattern");
  }
  auto parsed_host = parse_host(host, Opaque::No);
  if (!parsed_host) return fail("invalid host in URL pattern: " + parsed_host.error());
  if (parsed_host->kind != HostKind::Domain && parsed_host->kind != HostKind::Ipv4) {
    return fail("unsupported host in URL pattern");
  }
  pattern.host_ = std::move(*parsed_host);

  if (port == "*") {
    pattern.any_port_ = true;
  } else {
    // The five-digit limit keeps `value` small enough for uint32 arithmetic; "99999" passes this
    // check and then fails the range check below.
    if (port.empty() || port.size() > 5) return fail("unsupported port in URL pattern");
    std::uint32_t value = 0;
    for (char c : port) {
      if (!detail::is_ascii_digit(c)) return fail("unsupported port in URL pattern");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return fail("port out of range in URL pattern");
    const auto number = static_cast<std::uint16_t>(value);
    if (default_port(pattern.scheme_) != number) pattern.port_ = number;
  }

  // The path: everything, a literal, or a literal directory followed by "*".
  if (path.empty() || path == "/" || path == "/*") {
    pattern.path_match_ = UrlPattern::PathMatch::Any;
    return pattern;
  }
  std::string_view literal = path;
  pattern.path_match_ = UrlPattern::PathMatch::Exact;
  if (literal.size() >= 2 && literal.substr(literal.size() - 2) == "/*") {
    literal.remove_suffix(1);
    pattern.path_match_ = UrlPattern::PathMatch::Prefix;
  }
  for (char c : literal) {
    if (!is_literal_path_char(c)) return fail("unsupported path in URL pattern");
  }
  if (has_dot_segment(literal)) return fail("unsupported path in URL pattern");
  pattern.path_ = std::string(literal);
  return pattern;
}

bool UrlPattern::matches(const Url& url) const {
  if (url.scheme() != scheme_) return false;
  // A URL with no host record never matches; Host equality compares the kind, the name and both
  // address fields.
  if (!url.host_record() || *url.host_record() != host_) return false;
  if (!any_port_ && url.port_number() != port_) return false;
  switch (path_match_) {
    case PathMatch::Any:
      return true;
    case PathMatch::Exact:
      return url.pathname() == path_;
    case PathMatch::Prefix:
      // The comparison is byte-wise on the serialised, percent-encoded pathname.
      return url.pathname().starts_with(path_);
  }
  return false;
}

bool UrlPattern::is_loopback_any_port() const {
  if (!any_port_) return false;
  if (host_.kind == HostKind::Domain) return host_.name == "localhost";
  return host_.kind == HostKind::Ipv4 && (host_.ipv4 >> 24) == 127;
}

}  // namespace korvi::platform::url
