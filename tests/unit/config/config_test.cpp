/*
 * Checks the application's fixed configuration against itself and against the source tree. It
 * confirms that the version text parses to 0.3.9 and tests the semantic-version parser on valid
 * and invalid texts. It also checks that the content security policy matches the one declared in
 * frontend/index.html. Finally, it checks that build_shell_context assembles identity, package
 * data, scripts, assets, access grants and the window icon. source_file reads files under
 * KORVI_SOURCE_DIR so that built values can be compared with the files they came from.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "config/access_table.h"
#include "config/shell_context.h"
#include "config/start_page.h"
#include "config/version.h"
#include "tools/codegen/codegen.h"

namespace korvi::config {
namespace {

// A missing file records a test failure and returns an empty string, so the caller's comparison
// fails instead of the test aborting.
std::string source_file(const std::string& path) {
  auto bytes = tools::read_file(std::string(KORVI_SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes.value_or("");
}

TEST(SemanticVersion, TheApplicationVersion) {
  auto v = parse_semantic_version(kVersion);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, (SemanticVersion{0, 3, 9, "", ""}));
}

TEST(SemanticVersion, ValidTexts) {
  // kMax shows that a major of exactly 2^64−1 still parses; 18446744073709551616, one more, is
  // among the invalid texts.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    SemanticVersion version;
  };
  // Prerelease and build parts are kept as plain text, and hyphens may appear inside both. Build
  // metadata may start with a zero ("001"), but a numeric prerelease identifier such as "01" is
  // rejected in the next test.
  for (const auto& c : std::vector<Case>{
           {"1.0.0-alpha.1+build.5", {1, 0, 0, "alpha.1", "build.5"}},
           {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
           {"1.0.0-x-y-z.--", {1, 0, 0, "x-y-z.--", ""}},
           {"1.0.0+001", {1, 0, 0, "", "001"}},
           {"1.0.0-rc-1+a-b", {1, 0, 0, "rc-1", "a-b"}},
           {"18446744073709551615.0.10", {kMax, 0, 10, "", ""}},
       }) {
    auto v = parse_semantic_version(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.version) << c.text;
  }
}

TEST(SemanticVersion, InvalidTextsAreErrorsThatQuoteTheText) {
  // Each text fails for one reason. The reasons are a missing or extra number, a leading zero, a
  // surrounding blank, an empty identifier, a forbidden character, a repeated plus, or a major
  // that overflows uint64.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3",
                           " 1.2.3", "1.2.3 ", "1..3", "1.2.-3", "1.2.3-", "1.2.3+", "1.2.3-01",
                           "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", "1.2.3+a+b", "1.2.x",
                           "18446744073709551616.0.0"}) {
    auto v = parse_semantic_version(text);
    ASSERT_FALSE(v) << text;
    // The error must quote the whole input between double quotes.
    EXPECT_NE(v.error().find("\"" + std::string(text) + "\""), std::string::npos) << v.error();
  }
}

TEST(ContentSecurityPolicy, ExactText) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self' ipc: "
            "http://ipc.localhost");
}

TEST(ContentSecurityPolicy, StartPageDeclaresTheSamePolicy) {
  const std::string html = source_file("frontend/index.html");
  const std::string marker = "content=\"";
  // Finds the meta tag by its http-equiv attribute, then takes the text between the next content="
  // and the following quote. The page and the code must keep identical policy text.
  std::size_t at = html.find("http-equiv=\"Content-Security-Policy\"");
  ASSERT_NE(at, std::string::npos);
  at = html.find(marker, at);
  ASSERT_NE(at, std::string::npos);
  at += marker.size();
  EXPECT_EQ(html.substr(at, html.find('"', at) - at), content_security_policy());
}

TEST(ShellContext, HoldsTheIdentityAndWhatItWasGiven) {
  const std::vector<std::string> scripts = {"api", "dialog", "opener"};
  // global_scripts must come back exactly as given, in the same order.
  ShellContext context = build_shell_context(start_page_assets(), scripts);

  EXPECT_EQ(context.config.product_name, "korvi");
  EXPECT_EQ(context.config.version, "0.3.9");
  EXPECT_EQ(context.config.identifier, "com.fernquay.korvi-desktop");
  EXPECT_EQ(context.config.frontend_folder, "frontend");
  EXPECT_EQ(context.config.content_security_policy, content_security_policy());
  EXPECT_EQ(context.config.package_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  EXPECT_EQ(context.config.external_binaries, std::vector<std::string>{"binaries/node"});
  EXPECT_EQ(context.config.global_page_api, GlobalPageApi::On);
  EXPECT_EQ(context.config.freeze_prototype, FreezePrototype::Off);

  EXPECT_EQ(context.package.name, "korvi");
  EXPECT_EQ(context.package.package_name, "korvi-desktop");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 3, 9, "", ""}));
  EXPECT_TRUE(context.package.authors.empty());
  EXPECT_FALSE(context.package.description.empty());
  // The description must fit on one line.
  EXPECT_EQ(context.package.description.find('\n'), std::string::npos);

  EXPECT_EQ(context.global_scripts, scripts);
  auto app = context.assets.get("/app.js");
  ASSERT_TRUE(app && app->has_value());
  EXPECT_EQ(**app, source_file("frontend/app.js"));
}

TEST(ShellContext, CarriesTheGrantsReadyForTheAccessCheck) {
  ShellContext context = build_shell_context(start_page_assets(), {});
  EXPECT_EQ(context.access.own_manifest(), platform::acl::OwnManifest::Present);
  // The grants must equal resolved_access_table, and the manifests must include the app's own
  // manifest under __app-acl__.
  EXPECT_EQ(context.access.table(), resolved_access_table());
  for (const char* name : {"__app-acl__", "core", "core:event", "core:window", "core:webview"}) {
    EXPECT_TRUE(context.access.manifests().contains(name)) << name;
  }
  EXPECT_EQ(context.access.manifests().at("__app-acl__"), app_manifest());
  // Only the second argument differs between these two checks. With main-host the retry command is
  // allowed, and with pane-a it is refused.
  EXPECT_TRUE(platform::acl::check_access(context.access, "retry", "main-host", "main",
                                          "korvi://localhost/index.html", std::nullopt));
  EXPECT_FALSE(platform::acl::check_access(context.access, "retry", "pane-a", "main",
                                           "korvi://localhost/index.html", std::nullopt));
}

TEST(ShellContext, DefaultWindowIconIsTheSixteenPixelImage) {
  const WindowIcon icon = default_window_icon();
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  // 16 × 16 pixels at 4 bytes each gives 1024 bytes.
  ASSERT_EQ(icon.rgba.size(), 16u * 16u * 4u);
  const std::string file = source_file("icons/window-icon-16.rgba");
  EXPECT_EQ(std::string(icon.rgba.begin(), icon.rgba.end()), file);
  // The drawing has transparent corners and an opaque middle.
  EXPECT_EQ(icon.rgba[3], 0);
  // Pixel (8, 8) starts at (8·16+8)·4 = 544, and +3 selects its alpha byte, just as rgba[3] is the
  // top-left pixel's alpha.
  EXPECT_EQ(icon.rgba[(8 * 16 + 8) * 4 + 3], 255);
}

}  // namespace
}  // namespace korvi::config
