/*
 * Tests navigation_policy, which turns a URL and an optional recorded server origin into Allow,
 * OpenExternal or Deny. It also tests origin_string, which serialises a parsed URL's origin.
 * expect_decisions runs each URL twice, once with no origin recorded and once with kServer, so
 * every table shows how recording the server changes a decision or leaves it. The last test checks
 * that the origin recorded from the server's URL is the one the policy accepts.
 */
#include "main/navigation_policy.h"

#include <gtest/gtest.h>

namespace korvi {
namespace {

using enum NavigationDecision;

// Written without a trailing slash, the form origin_string gives for a server URL, as the
// round-trip test at the end shows.
const std::optional<std::string> kServer = "http://127.0.0.1:31415";

// Decisions are compared as text so a failure prints the decision's name; "?" covers a value
// outside the three enumerators.
std::string_view name(NavigationDecision d) {
  switch (d) {
    case Allow: return "Allow";
    case OpenExternal: return "OpenExternal";
    case Deny: return "Deny";
  }
  return "?";
}

// Each URL with its decision before and after the server origin is recorded.
struct Case {
  std::string_view url;
  NavigationDecision without_server;
  NavigationDecision with_server;
};

// Each message carries the URL and which of the two runs failed.
void expect_decisions(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(name(navigation_policy(c.url, std::nullopt)), name(c.without_server)) << c.url << " (no server)";
    EXPECT_EQ(name(navigation_policy(c.url, kServer)), name(c.with_server)) << c.url << " (server " << *kServer << ")";
  }
}

// The korvi scheme on host localhost loads in both runs, whatever the path, query or fragment.
TEST(NavigationPolicy, ApplicationPagesLoadOnlyUnderTheOriginThePlatformServes) {
  expect_decisions({
      {"korvi://localhost/index.html", Allow, Allow},
      {"korvi://localhost", Allow, Allow},
      {"korvi://localhost/app.js?x#y", Allow, Allow},
      // The scheme written in capitals parses to the same served origin.
      {"KORVI://localhost/", Allow, Allow},
      // A web form of the application host is not served by the platform: the name would
      // reach whatever listens on loopback port 80, so it is an outside address.
      {"http://korvi.localhost/", OpenExternal, OpenExternal},
      {"https://korvi.localhost/index.html?a=b#c", OpenExternal, OpenExternal},
      {"http://korvi.localhost:80/", OpenExternal, OpenExternal},
      {"https://korvi.localhost:443/", OpenExternal, OpenExternal},
      {"http://KORVI.localhost/", OpenExternal, OpenExternal},
  });
}

// A changed port or a longer or prefixed host name is not the application origin; the http and
// https forms go to the browser, the rest are denied.
TEST(NavigationPolicy, LookalikesOfTheApplicationHostOpenInTheBrowser) {
  expect_decisions({
      {"http://korvi.localhost:8080/", OpenExternal, OpenExternal},
      {"http://korvi.localhost:443/", OpenExternal, OpenExternal},
      {"https://korvi.localhost:80/", OpenExternal, OpenExternal},
      {"http://korvi.localhostx/", OpenExternal, OpenExternal},
      {"http://korvi.localhost.example.com/", OpenExternal, OpenExternal},
      {"https://xkorvi.localhost/", OpenExternal, OpenExternal},
      // Other schemes on the application host are no pages of it.
      {"ws://korvi.localhost/", Deny, Deny},
      {"korvi:localhost", Deny, Deny},
      {"KORVI://localhost:8080/", Deny, Deny},
  });
}

// Only the two exact strings pass: a query, a fragment, a leading space, capitals or another about
// page are denied.
TEST(NavigationPolicy, OnlyTheExactBlankDocumentsLoad) {
  expect_decisions({
      {"about:blank", Allow, Allow},
      {"about:srcdoc", Allow, Allow},
      {"about:blank?x", Deny, Deny},
      {"about:blank#top", Deny, Deny},
      {"about:srcdoc?x", Deny, Deny},
      {" about:blank", Deny, Deny},
      {"ABOUT:BLANK", Deny, Deny},
      {"about:config", Deny, Deny},
  });
}

// Denied until a server origin is recorded; user name and password are no part of an origin, so
// that form matches too.
TEST(NavigationPolicy, ServerPagesLoadOnlyOnceItsOriginIsRecorded) {
  expect_decisions({
      {"http://127.0.0.1:31415/", Deny, Allow},
      {"http://127.0.0.1:31415", Deny, Allow},
      {"http://127.0.0.1:31415/deep/path/page.html?q=1#f", Deny, Allow},
      {"http://user:pw@127.0.0.1:31415/", Deny, Allow},
      // Other spellings parse to the same origin.
      {"http://127.1:31415/", Deny, Allow},
      {"http://2130706433:31415/x", Deny, Allow},
      // A blob URL has the origin of the page that made it.
      {"blob:http://127.0.0.1:31415/3b1d7e9a", Deny, Allow},
  });
}

TEST(NavigationPolicy, LoopbackOnOtherPortIsDenied) {
  expect_decisions({
      {"http://127.0.0.1:31416/", Deny, Deny},
      {"http://127.0.0.1/", Deny, Deny},
      {"https://127.0.0.1:31415/", Deny, Deny},
      {"http://localhost:31415/", Deny, Deny},
  });
}

// Loopback hosts other than the recorded origin are denied in both runs and never handed to the
// browser, whether written as a name, a short or numeric IPv4 form or an IPv6 address.
TEST(NavigationPolicy, EveryLoopbackFormIsDeniedAndNeverOpenedOutside) {
  expect_decisions({
      {"http://127.1/", Deny, Deny},
      {"http://2130706433/", Deny, Deny},
      {"http://0x7f.1/", Deny, Deny},
      {"http://0x7f000001:8080/", Deny, Deny},
      {"http://017700000001/", Deny, Deny},
      {"http://127.255.255.254:9/", Deny, Deny},
      {"http://127.0.0.2:31415/", Deny, Deny},
      {"http://[::1]/", Deny, Deny},
      {"http://[::1]:31415/", Deny, Deny},
      {"http://[0:0:0:0:0:0:0:1]/", Deny, Deny},
      {"http://localhost/", Deny, Deny},
      {"http://LOCALHOST:3000/", Deny, Deny},
      {"https://LocalHost/", Deny, Deny},
      {"http://%6c%6f%63%61%6c%68%6f%73%74/", Deny, Deny},
  });
}

TEST(NavigationPolicy, OnlyTheNineByteLocalhostCountsAsLoopback) {
  // A longer name is another host: it goes to the browser like any other web address.
  expect_decisions({
      {"http://localhost./", OpenExternal, OpenExternal},
      {"http://localhost.:31415/", OpenExternal, OpenExternal},
      {"http://localhostx/", OpenExternal, OpenExternal},
      {"http://sub.localhost/", OpenExternal, OpenExternal},
      {"http://128.0.0.1/", OpenExternal, OpenExternal},
      {"http://126.255.255.255/", OpenExternal, OpenExternal},
      {"http://[::2]/", OpenExternal, OpenExternal},
  });
}

TEST(NavigationPolicy, OtherWebAddressesOpenInTheBrowser) {
  expect_decisions({
      {"https://developer.mozilla.org/en-US/docs/Web", OpenExternal, OpenExternal},
      {"http://example.com/", OpenExternal, OpenExternal},
      {"https://192.168.1.10:8443/", OpenExternal, OpenExternal},
      {"http://xn--bcher-kva.example/", OpenExternal, OpenExternal},
  });
}

// Text that does not parse as a URL is denied: an empty host, an unclosed IPv6 bracket, a port
// above 65535 and a space in the host among them.
TEST(NavigationPolicy, TextThatIsNoUrlIsDenied) {
  expect_decisions({
      {"", Deny, Deny},
      {"not a url", Deny, Deny},
      {"/relative/path", Deny, Deny},
      {"http://", Deny, Deny},
      {"http://[::1/", Deny, Deny},
      {"http://127.0.0.1:99999/", Deny, Deny},
      {"http://exa mple.com/", Deny, Deny},
  });
}

// Schemes outside those allowed above are denied, even ws on the server's own address and port,
// and a blob whose origin is opaque.
TEST(NavigationPolicy, OtherSchemesAreDenied) {
  expect_decisions({
      {"file:///etc/passwd", Deny, Deny},
      {"file://localhost/C:/Windows/", Deny, Deny},
      {"data:text/html,<script>alert(1)</script>", Deny, Deny},
      {"mailto:someone@example.com", Deny, Deny},
      {"javascript:alert(document.cookie)", Deny, Deny},
      {"ftp://example.com/file", Deny, Deny},
      {"ws://127.0.0.1:31415/", Deny, Deny},
      {"blob:null/3b1d7e9a", Deny, Deny},
      {"tel:+123456", Deny, Deny},
  });
}

// An opaque origin serialises as "null", as the OriginString cases show, so a recorded "null" must
// still not let such URLs in.
TEST(NavigationPolicy, AnOpaqueOriginNeverMatchesARecordedNull) {
  const std::optional<std::string> null_origin = "null";
  for (std::string_view url : {"data:text/html,x", "file:///etc/passwd", "javascript:1", "sc://h/"}) {
    EXPECT_EQ(name(navigation_policy(url, null_origin)), "Deny") << url;
  }
}

// Default ports are dropped, the host is lowercased, user name and password are left out, and an
// opaque origin, korvi's included, is "null".
TEST(OriginString, SerialisesSchemeHostAndNonDefaultPort) {
  const struct {
    std::string_view url;
    std::string_view origin;
  } cases[] = {
      {"http://127.0.0.1:31415/index.html?x#y", "http://127.0.0.1:31415"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"https://example.com:443/a", "https://example.com"},
      {"https://example.com:8443/a", "https://example.com:8443"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://user:pw@LOCALHOST:3000/", "http://localhost:3000"},
      {"data:text/plain,x", "null"},
      {"file:///tmp/x", "null"},
      {"korvi://localhost/index.html", "null"},
  };
  // Both overloads are checked: the one taking a URL and the one taking an optional, which wraps
  // the same string.
  for (const auto& c : cases) {
    auto parsed = platform::url::parse(c.url);
    ASSERT_TRUE(parsed.has_value()) << c.url;
    EXPECT_EQ(origin_string(*parsed), c.origin) << c.url;
    EXPECT_EQ(origin_string(parsed), std::optional<std::string>(c.origin)) << c.url;
  }
}

// An empty optional, as a failed parse gives, yields no origin rather than "null".
TEST(OriginString, NoUrlGivesNoOrigin) {
  EXPECT_EQ(origin_string(std::optional<platform::url::Url>()), std::nullopt);
  EXPECT_EQ(origin_string(platform::url::parse("not a url")), std::nullopt);
}

TEST(OriginString, ServerOriginRoundTripsThroughThePolicy) {
  // The boot records the origin of the server's URL; the same server's pages then load.
  const std::optional<std::string> recorded = origin_string(platform::url::parse("http://127.0.0.1:40123/"));
  ASSERT_EQ(recorded, std::optional<std::string>("http://127.0.0.1:40123"));
  EXPECT_EQ(name(navigation_policy("http://127.0.0.1:40123/some/page", recorded)), "Allow");
  // The same port under the name localhost is another origin and is denied.
  EXPECT_EQ(name(navigation_policy("http://localhost:40123/some/page", recorded)), "Deny");
}

}  // namespace
}  // namespace korvi
