#include "main/navigation_policy.h"

#include <array>
#include <cstdint>

#include "platform/core/app_origin.h"

namespace korvi {

namespace url = platform::url;

namespace {

bool is_web_scheme(const url::Url& u) { return u.scheme() == "http" || u.scheme() == "https"; }

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The origin the platform serves its own pages under, and no web-form alias of it: a name
// such as "korvi.localhost" would resolve to whatever listens on loopback port 80.
bool is_app_origin(const url::Url& u) {
  const auto& host = u.host_record();
  return u.scheme() == platform::kCustomScheme && host && host->serialize() == platform::kAppHost &&
         !u.port_number();
}

// "localhost" is compared as exactly its nine bytes: "localhost." or any longer name is
// another host.
bool is_loopback_host(const std::optional<url::Host>& host) {
  if (!host) return true;
  switch (host->kind) {
    case url::HostKind::Domain:
      return equals_ascii_case_insensitive(host->name, "localhost");
    case url::HostKind::Ipv4:
      return (host->ipv4 >> 24) == 127;
    case url::HostKind::Ipv6:
      return host->ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    case url::HostKind::Empty:
      return true;
    case url::HostKind::Opaque:
      return false;
  }
  return false;
}

}  // namespace

NavigationDecision navigation_policy(std::string_view url_text, const std::optional<std::string>& server_origin) {
  // 1. The application's own pages, by their scheme.
  if (url_text.starts_with(platform::kCustomScheme) &&
      url_text.substr(platform::kCustomScheme.size()).starts_with("://")) {
    return NavigationDecision::Allow;
  }
  const Result<url::Url> parsed = url::parse(url_text);
  // 2. The same pages, judged by their parsed origin.
  if (parsed && is_app_origin(*parsed)) return NavigationDecision::Allow;
  // 3. The blank documents, exactly as written.
  if (url_text == "about:blank" || url_text == "about:srcdoc") return NavigationDecision::Allow;
  // 4. The local server's pages. An opaque origin is the same as no other origin, so its
  // "null" never matches, even if that text were ever recorded.
  if (server_origin && parsed) {
    const url::Origin origin = parsed->origin();
    if (!origin.opaque && origin.serialize() == *server_origin) return NavigationDecision::Allow;
  }
  // 5. Text that is no URL.
  if (!parsed) return NavigationDecision::Deny;
  // 6-7. Web addresses: loopback ones are refused (another local service, or the server
  // under another name), all others go to the browser.
  if (is_web_scheme(*parsed)) {
    return is_loopback_host(parsed->host_record()) ? NavigationDecision::Deny : NavigationDecision::OpenExternal;
  }
  // 8. Every other scheme.
  return NavigationDecision::Deny;
}

std::string origin_string(const url::Url& u) { return u.origin().serialize(); }

std::optional<std::string> origin_string(const std::optional<url::Url>& u) {
  if (!u) return std::nullopt;
  return origin_string(*u);
}

std::optional<std::string> origin_string(const Result<url::Url>& u) {
  if (!u) return std::nullopt;
  return origin_string(*u);
}

}  // namespace korvi
