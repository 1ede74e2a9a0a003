// Where the host web view may go: the pure decision of its navigation hook, and the origin
// text that the decision compares with the local server's recorded origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/url/url.h"

namespace korvi {

enum class NavigationDecision {
  Allow,         // the navigation goes ahead in the host web view
  OpenExternal,  // cancelled; the URL goes to the system's default handler
  Deny,          // cancelled and reported on standard error
};

// Classifies the URL text the web view reports for a navigation. `server_origin` is the
// recorded origin text of the local server, if one has started. The first rule that
// matches decides:
//   1. text beginning with "korvi://" (the application's own pages): Allow;
//   2. a URL on the origin the platform serves its pages under ("korvi://localhost", no
//      port): Allow;
//   3. exactly "about:blank" or "about:srcdoc": Allow;
//   4. a URL whose origin text equals the server origin: Allow;
//   5. text that does not parse: Deny;
//   6. http or https on a loopback host ("localhost" in any case, 127.0.0.0/8, [::1], or
//      none): Deny;
//   7. http or https on any other host: OpenExternal;
//   8. every other scheme: Deny.
// Pure: no state, no output.
[[nodiscard]] NavigationDecision navigation_policy(std::string_view url_text,
                                                   const std::optional<std::string>& server_origin);

// The ASCII serialisation of the URL's origin: scheme "://" host (IPv6 in brackets) and
// ":" port when the port is not the scheme's default; "null" for an opaque origin.
[[nodiscard]] std::string origin_string(const platform::url::Url& url);
// The same for a URL that may be missing or may have failed to parse: none then.
[[nodiscard]] std::optional<std::string> origin_string(const std::optional<platform::url::Url>& url);
[[nodiscard]] std::optional<std::string> origin_string(const Result<platform::url::Url>& url);

}  // namespace korvi
