#include "platform/url/pattern.h"

#include <gtest/gtest.h>

namespace korvi::platform::url {
namespace {

constexpr std::string_view kGrantPatterns[] = {
    "http://127.0.0.1:*", "http://127.0.0.1:*/*", "http://localhost:*", "http://localhost:*/*"};

bool matches(std::string_view pattern_text, std::string_view address) {
  auto pattern = compile_pattern(pattern_text);
  EXPECT_TRUE(pattern.has_value()) << pattern_text << ": " << pattern.error();
  auto parsed = parse(address);
  EXPECT_TRUE(parsed.has_value()) << address << ": " << parsed.error();
  return pattern && parsed && pattern->matches(*parsed);
}

// Each address against the 127.0.0.1 patterns and the localhost patterns.
struct GrantCase {
  std::string_view address;
  bool loopback_ip;
  bool localhost;
};

constexpr GrantCase kGrantCases[] = {
    {"http://127.0.0.1:31415/", true, false},
    {"http://127.0.0.1/", true, false},
    {"http://127.0.0.1:80/", true, false},
    {"http://127.0.0.1:1/deep/path/index.html?q=1#frag", true, false},
    {"http://127.0.0.1:65535", true, false},
    {"http://user:secret@127.0.0.1:8080/", true, false},
    // Other spellings of the same address are the same parsed host.
    {"http://127.1:3000/", true, false},
    {"http://2130706433:3000/", true, false},
    {"http://localhost:31415/app", false, true},
    {"http://LOCALHOST:31415/", false, true},
    {"http://localhost/", false, true},
    {"https://127.0.0.1:31415/", false, false},
    {"https://localhost:31415/", false, false},
    {"ws://127.0.0.1:31415/", false, false},
    {"http://127.0.0.2:31415/", false, false},
    {"http://[::1]:31415/", false, false},
    {"http://localhost.:31415/", false, false},
    {"http://localhost.example:31415/", false, false},
    {"http://sub.localhost:31415/", false, false},
    {"http://example.com/", false, false},
    {"file:///127.0.0.1/", false, false},
};

TEST(UrlPattern, GrantPatternsMatchAnyPortAndPathOfTheirHostOnly) {
  for (const GrantCase& c : kGrantCases) {
    for (std::string_view pattern : kGrantPatterns) {
      const bool expected = pattern.find("127.0.0.1") != std::string_view::npos ? c.loopback_ip : c.localhost;
      EXPECT_EQ(matches(pattern, c.address), expected) << pattern << " against " << c.address;
    }
  }
}

TEST(UrlPattern, LiteralPortMatchesOnlyThatPortAndDefaultPortMeansNone) {
  EXPECT_TRUE(matches("http://localhost:8080", "http://localhost:8080/x"));
  EXPECT_FALSE(matches("http://localhost:8080", "http://localhost:8081/x"));
  EXPECT_FALSE(matches("http://localhost:8080", "http://localhost/x"));
  EXPECT_TRUE(matches("http://localhost:80", "http://localhost/"));
  EXPECT_TRUE(matches("http://localhost:80", "http://localhost:80/"));
  EXPECT_FALSE(matches("http://localhost:80", "http://localhost:8080/"));
}

TEST(UrlPattern, LiteralPathsMatchExactlyOrAsADirectory) {
  EXPECT_TRUE(matches("http://localhost:*/app", "http://localhost:1/app"));
  EXPECT_TRUE(matches("http://localhost:*/app", "http://localhost:1/app?x#y"));
  EXPECT_FALSE(matches("http://localhost:*/app", "http://localhost:1/app/"));
  EXPECT_FALSE(matches("http://localhost:*/app", "http://localhost:1/apps"));
  EXPECT_TRUE(matches("http://localhost:*/app/*", "http://localhost:1/app/"));
  EXPECT_TRUE(matches("http://localhost:*/app/*", "http://localhost:1/app/a/b"));
  EXPECT_FALSE(matches("http://localhost:*/app/*", "http://localhost:1/app"));
  EXPECT_FALSE(matches("http://localhost:*/app/*", "http://localhost:1/apps/x"));
  // "/.." in the address is resolved before matching.
  EXPECT_FALSE(matches("http://localhost:*/app/*", "http://localhost:1/app/../etc"));
}

TEST(UrlPattern, EmptyPathQueryAndFragmentMatchAnything) {
  for (std::string_view pattern : {"http://localhost:*/", "http://localhost:*/?", "http://localhost:*#",
                                   "http://localhost:*/?#", "http://localhost:*/app/?"}) {
    const std::string address = pattern.find("app") != std::string_view::npos
                                    ? "http://localhost:5/app/?c=d#e" : "http://localhost:5/a/b?c=d#e";
    EXPECT_TRUE(matches(pattern, address)) << pattern;
  }
}

TEST(UrlPattern, HostIsCanonicalisedLikeAnAddress) {
  EXPECT_TRUE(matches("http://LocalHost:*", "http://localhost:1/"));
  EXPECT_TRUE(matches("http://127.1:*", "http://127.0.0.1:1/"));
}

TEST(UrlPattern, PatternsItCannotMatchFaithfullyFailToCompile) {
  for (std::string_view text : {
           "",
           "localhost:*",
           "127.0.0.1",
           "*://localhost:*",
           "http{s}?://localhost:*",
           "file:///*",
           "about:blank",
           "mailto:x",
           "http://*:*",
           "http://*.localhost:*",
           "http://local*:*",
           "http://localhost",
           "http://localhost/",
           "http://localhost:",
           "http://localhost:80*",
           "http://localhost:(80|81)",
           "http://localhost::*",
           "http://localhost:99999",
           "http://[::1]:*",
           "http://user@localhost:*",
           "http://localhost:*/a*",
           "http://localhost:*/*/b",
           "http://localhost:*/:id",
           "http://localhost:*/(.*)",
           "http://localhost:*/a/../b",
           "http://localhost:*/%2e",
           "http://localhost:*/a?x=1",
           "http://localhost:*/a#frag",
           // A "?" right after "*" makes the wildcard optional; it is no empty query.
           "http://localhost:*/*?",
           "http://localhost:*?",
       }) {
    EXPECT_FALSE(compile_pattern(text).has_value()) << text;
  }
}

TEST(UrlPattern, KeepsItsText) {
  auto pattern = compile_pattern("http://127.0.0.1:*/*");
  ASSERT_TRUE(pattern.has_value());
  EXPECT_EQ(pattern->text(), "http://127.0.0.1:*/*");
}

}  // namespace
}  // namespace korvi::platform::url
