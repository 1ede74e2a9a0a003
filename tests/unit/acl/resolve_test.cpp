/*
 * Tests the grant resolver. Small manifests are parsed from JSON and capabilities are built in
 * code, then resolve turns them into an allowed table and a denied table that map each command to
 * the grants carrying it. Other cases check that bad permission references, sets that include
 * themselves and repeated capability identifiers each fail with a telling message. The rest check
 * that malformed capability and manifest JSON is refused by the parsers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/resolve_grants/resolve.h"

namespace korvi::tools::grants {
namespace {

using platform::acl::CommandGrant;
using platform::acl::GrantContext;
using platform::acl::Manifests;

// Builds two manifests keyed by their own names. The app manifest has a set "both" that covers two
// permissions, a set "loop" that names itself, and a permission that allows "b" and denies "c".
// "x:y" has a default list naming "allow-z". A parse failure is reported through EXPECT_TRUE
// together with the parser's error text.
Manifests small_manifests() {
  auto app = parse_manifest(R"({
    "name": "__app-acl__",
    "sets": [{"identifier": "both", "permissions": ["allow-a", "allow-b"]},
             {"identifier": "loop", "permissions": ["loop"]}],
    "permissions": [
      {"identifier": "allow-a", "commands": {"allow": ["a"]}},
      {"identifier": "allow-b", "commands": {"allow": ["b"], "deny": ["c"]}}
    ]
  })");
  EXPECT_TRUE(app) << app.error();
  auto other = parse_manifest(R"({
    "name": "x:y",
    "default": ["allow-z"],
    "permissions": [{"identifier": "allow-z", "commands": {"allow": ["x:z"]}}]
  })");
  EXPECT_TRUE(other) << other.error();
  Manifests out;
  out[app->name] = *app;
  out[other->name] = *other;
  return out;
}

// Every capability built here is local, carries one remote URL pattern and only the webview "w".
// As the expected grants below show, it yields two grants per command: one for the local context
// and one for that URL.
Capability capability(std::string id, std::vector<std::string> permissions) {
  Capability c;
  c.identifier = std::move(id);
  c.local = true;
  c.remote_urls = {"http://h:*"};
  c.webviews = {"w"};
  c.permissions = std::move(permissions);
  return c;
}

// Capability "one" reaches "allow-a" both through the set "both" and directly, yet "a" holds only
// one pair of grants from it. Capability "two" adds the second pair, which makes four.
// "x:y:default" expands to "allow-z", so "x:z" is allowed. The deny list of "allow-b" puts "c" in
// the denied table. Exactly three commands end up allowed.
TEST(Resolve, SetsAndDefaultsExpandAndACommandIsGrantedOncePerCapability) {
  auto table = resolve(small_manifests(),
                       {capability("one", {"both", "allow-a", "x:y:default"}), capability("two", {"allow-a"})});
  ASSERT_TRUE(table) << table.error();
  // Each expected grant is a context, an empty middle member and the webview list, with local
  // first and remote second.
  const std::vector<CommandGrant> grants = {{GrantContext::local(), {}, {"w"}},
                                            {GrantContext::remote("http://h:*"), {}, {"w"}}};
  std::vector<CommandGrant> twice = grants;
  twice.insert(twice.end(), grants.begin(), grants.end());
  EXPECT_EQ(table->allowed.at("a"), twice);
  EXPECT_EQ(table->allowed.at("b"), grants);
  EXPECT_EQ(table->allowed.at("x:z"), grants);
  EXPECT_EQ(table->denied.at("c"), grants);
  EXPECT_EQ(table->allowed.size(), 3u);
}

// An unprefixed name is looked up in "__app-acl__", so "allow-missing" and "default" (that
// manifest has no default) are reported with that prefix. A prefix that names no manifest fails.
// "loop" is caught because it includes itself. Two capabilities called "one" fail even though
// their permissions differ.
TEST(Resolve, BadReferencesAreErrors) {
  struct Case {
    std::vector<Capability> capabilities;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{
           {{capability("one", {"allow-missing"})}, "unknown permission __app-acl__:allow-missing"},
           {{capability("one", {"nope:allow-a"})}, "unknown permission nope:allow-a"},
           {{capability("one", {"default"})}, "unknown permission __app-acl__:default"},
           {{capability("one", {"loop"})}, "includes itself"},
           {{capability("one", {"allow-a"}), capability("one", {"allow-b"})}, "defined twice"},
       }) {
    auto table = resolve(small_manifests(), c.capabilities);
    ASSERT_FALSE(table) << c.message;
    // Only a fragment of the error is searched for, so the wording around it may change without
    // breaking the test.
    EXPECT_NE(table.error().find(c.message), std::string::npos) << table.error();
  }
}

// Remote URLs come from the nested member "remote.urls", and a prefixed permission such as "q:r"
// is kept exactly as written.
TEST(ParseCapability, ReadsEveryField) {
  auto c = parse_capability(R"({
    "identifier": "cap", "description": "d", "local": false,
    "remote": {"urls": ["http://a:*"]}, "webviews": ["w"], "windows": ["n"],
    "permissions": ["p", "q:r"]
  })");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->identifier, "cap");
  EXPECT_FALSE(c->local);
  EXPECT_EQ(c->remote_urls, std::vector<std::string>{"http://a:*"});
  EXPECT_EQ(c->webviews, std::vector<std::string>{"w"});
  EXPECT_EQ(c->windows, std::vector<std::string>{"n"});
  EXPECT_EQ(c->permissions, (std::vector<std::string>{"p", "q:r"}));
}

// Each of these is refused: empty text, a non-object, a missing identifier, an unknown key
// ("webview"), no webviews, neither "local" nor "remote", a non-boolean "local", an empty webview
// label, a webview list given as a string, and "remote" holding "url" instead of "urls".
TEST(ParseCapability, MistakesAreErrors) {
  for (const char* json : {
           "",
           "[]",
           R"({"local": true, "webviews": ["w"]})",
           R"({"identifier": "c", "local": true, "webview": ["w"]})",
           R"({"identifier": "c", "local": true})",
           R"({"identifier": "c", "webviews": ["w"]})",
           R"({"identifier": "c", "local": "yes", "webviews": ["w"]})",
           R"({"identifier": "c", "local": true, "webviews": [""]})",
           R"({"identifier": "c", "local": true, "webviews": "w"})",
           R"({"identifier": "c", "remote": {"url": ["x"]}, "webviews": ["w"]})",
       }) {
    EXPECT_FALSE(parse_capability(json)) << json;
  }
}

// Each of these is refused: no permissions list, an unknown key in "commands", two permissions
// with one identifier, "sets" given as an object, a set sharing its identifier with a permission,
// and a command that is not a string.
TEST(ParseManifest, MistakesAreErrors) {
  for (const char* json : {
           R"({"name": "m"})",
           R"({"name": "m", "permissions": [{"identifier": "p", "commands": {"allowed": ["a"]}}]})",
           R"({"name": "m", "permissions": [{"identifier": "p"}, {"identifier": "p"}]})",
           R"({"name": "m", "sets": {"identifier": "s"}, "permissions": []})",
           R"({"name": "m", "sets": [{"identifier": "p", "permissions": []}],
               "permissions": [{"identifier": "p"}]})",
           R"({"name": "m", "permissions": [{"identifier": "p", "commands": {"allow": [1]}}]})",
       }) {
    EXPECT_FALSE(parse_manifest(json)) << json;
  }
}

}  // namespace
}  // namespace korvi::tools::grants
