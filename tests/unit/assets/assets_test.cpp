/*
 * Tests the embedded start-page assets. Keys are looked up exactly, the stored Brotli streams must
 * decompress to the files under frontend/ in the source tree, and the script hash is computed from
 * app.js. That hash feeds the content security policy through policy_for_page and
 * policy_with_hashes. A lookup has two levels: it returns an error when a stream fails to
 * decompress, and an empty optional when the key is unknown. Separate cases run brotli_decompress
 * on round trips and on damaged streams.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <string>
#include <vector>

#include "config/start_page.h"
#include "platform/assets/assets.h"
#include "tools/codegen/codegen.h"
#include "tools/embed_assets/embed.h"

namespace korvi::platform::assets {
namespace {

// The base policy gives script-src only 'self', so the tests can see exactly what a hash adds to
// it.
const std::string kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self' ipc: "
    "http://ipc.localhost";

// Reads a file under frontend/ in the source tree. A failed read fails the test and yields an
// empty string, so the comparisons still run.
std::string frontend_file(const std::string& name) {
  auto bytes = tools::read_file(std::string(KORVI_SOURCE_DIR) + "/frontend/" + name);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes.value_or("");
}

// Compresses with the embed tool's own Brotli encoder. A failure fails the test and yields an
// empty stream.
std::vector<std::uint8_t> compress(std::string_view text) {
  auto stream = tools::embed::brotli_compress(text);
  EXPECT_TRUE(stream) << stream.error();
  return stream.value_or(std::vector<std::uint8_t>{});
}

// Only the three lower-case keys that start with a slash are found. A missing slash, a different
// case, a trailing or doubled slash, the bare root and the empty key all miss. The lookup itself
// succeeds even on a miss.
TEST(StartPageAssets, KeysMatchExactly) {
  const StartPageAssets assets = config::start_page_assets();
  struct Case {
    const char* key;
    bool found;
  };
  for (auto [key, found] : std::vector<Case>{
           {"/app.js", true},
           {"/index.html", true},
           {"/style.css", true},
           {"app.js", false},
           {"/APP.JS", false},
           {"/App.js", false},
           {"/app.js/", false},
           {"//app.js", false},
           {"/", false},
           {"", false},
       }) {
    auto bytes = assets.get(key);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->has_value(), found) << key;
  }
}

// all() must list exactly the three keys, in sorted order. Each entry is compared with the
// frontend file named by its key minus the leading slash, and get() on that key must return the
// same bytes.
TEST(StartPageAssets, DecompressToExactlyTheFrontendFiles) {
  const StartPageAssets assets = config::start_page_assets();
  auto all = assets.all();
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> keys;
  for (const auto& [key, bytes] : *all) {
    keys.push_back(key);
    EXPECT_EQ(bytes, frontend_file(key.substr(1))) << key;
    auto one = assets.get(key);
    ASSERT_TRUE(one && one->has_value()) << key;
    EXPECT_EQ(**one, bytes) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"/app.js", "/index.html", "/style.css"}));
}

TEST(StartPageAssets, FilesKeepTheirLineEnds) {
  // The script hash is defined over LF line ends, but the served bytes are the files as
  // written: the page in LF, the script and the style sheet in CR LF.
  std::string html = frontend_file("index.html");
  EXPECT_EQ(html.find('\r'), std::string::npos);
  for (const char* name : {"app.js", "style.css"}) {
    std::string text = frontend_file(name);
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_TRUE(text.ends_with("\r\n")) << name;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        // Every LF must follow a CR, and every CR must come right before an LF, so app.js and
        // style.css may hold only CR LF pairs.
        ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << name << " has a bare LF at byte " << i;
      }
      if (text[i] == '\r') {
        ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << name << " has a lone CR";
      }
    }
  }
}

// The single global hash is the script hash of app.js: 53 characters as quoted source text.
// index.html has a page entry with an empty hash list. hash_sources returns the global list for
// every key, even one that has no asset.
TEST(StartPageAssets, OneGlobalScriptHashAndAnEmptyListForThePage) {
  const StartPageAssets assets = config::start_page_assets();
  const HashSource app{HashKind::Script, tools::embed::script_hash_source(frontend_file("app.js"))};
  EXPECT_EQ(app.text.size(), 53u);
  EXPECT_EQ(assets.global_hashes(), std::vector<HashSource>{app});
  ASSERT_EQ(assets.page_hashes().size(), 1u);
  EXPECT_TRUE(assets.page_hashes().at("/index.html").empty());
  for (const char* key : {"/index.html", "/style.css", "/app.js", "/missing.html"}) {
    EXPECT_EQ(assets.hash_sources(key), std::vector<HashSource>{app}) << key;
  }
}

// A page's own hashes come after the global ones. A page with an empty list, or with no entry at
// all, gets only the global list.
TEST(StartPageAssets, PageHashesFollowTheGlobalList) {
  const HashSource global{HashKind::Script, "'sha256-g'"};
  const HashSource own{HashKind::Script, "'sha256-p'"};
  // Builds the assets with no streams, one global hash and two page entries, so hash_sources is
  // tested apart from the embedded data.
  StartPageAssets assets({}, {global}, {{"/a.html", {own}}, {"/b.html", {}}});
  EXPECT_EQ(assets.hash_sources("/a.html"), (std::vector<HashSource>{global, own}));
  EXPECT_EQ(assets.hash_sources("/b.html"), std::vector<HashSource>{global});
  EXPECT_EQ(assets.hash_sources("/c.css"), std::vector<HashSource>{global});
}

// The hash is added to script-src after 'self'. A style sheet key gets the same policy, because
// its hash list is just the global one.
TEST(Policy, StartPageGetsTheScriptHashInScriptSrc) {
  const StartPageAssets assets = config::start_page_assets();
  const std::string hash = assets.global_hashes().at(0).text;
  const std::string expected = "default-src 'none'; script-src 'self' " + hash +
                               "; style-src 'self'; connect-src 'self' ipc: http://ipc.localhost";
  EXPECT_EQ(policy_for_page(kPolicy, assets, "/index.html"), expected);
  EXPECT_EQ(policy_for_page(kPolicy, assets, "/style.css"), expected);
}

TEST(Policy, HashSourcesGoToTheirDirectives) {
  const HashSource script{HashKind::Script, "'sha256-s'"};
  const HashSource style{HashKind::Style, "'sha256-t'"};
  struct Case {
    std::string policy;
    std::vector<HashSource> sources;
    std::string expected;
  };
  // The cases show these rules. With no sources the policy is unchanged. A style hash joins
  // style-src, and a script hash with no script-src adds a new directive at the end. Directive
  // names match whatever their case. Empty directives and extra spaces are dropped and the parts
  // rejoined with "; ". A hash already present is not added again. An empty policy becomes the new
  // directive alone.
  for (const auto& c : std::vector<Case>{
           {kPolicy, {}, kPolicy},
           {"default-src 'none'; style-src 'self'", {style, script},
            "default-src 'none'; style-src 'self' 'sha256-t'; script-src 'sha256-s'"},
           {"Script-Src 'self';  ;img-src x ", {script},
            "Script-Src 'self' 'sha256-s'; img-src x"},
           {"script-src 'self' 'sha256-s'", {script, script}, "script-src 'self' 'sha256-s'"},
           {"", {script}, "script-src 'sha256-s'"},
       }) {
    EXPECT_EQ(policy_with_hashes(c.policy, c.sources), c.expected) << c.policy;
  }
}

// The text is 70000 bytes of 'x' with a letter at every seventh byte. The empty input, a single
// byte and this text must all survive a round trip. Cutting one byte off the stream, adding a
// trailing zero byte, an empty stream and four 0xff bytes must all fail, so the decoder wants a
// complete stream with nothing after it.
TEST(BrotliDecompress, RoundTripsAndRefusesDamagedStreams) {
  std::string text(70000, 'x');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  for (std::string_view input : {std::string_view(), std::string_view("a"), std::string_view(text)}) {
    auto out = brotli_decompress(compress(input));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, input);
  }

  std::vector<std::uint8_t> stream = compress(text);
  std::vector<std::uint8_t> truncated(stream.begin(), stream.end() - 1);
  EXPECT_FALSE(brotli_decompress(truncated));
  std::vector<std::uint8_t> trailing = stream;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decompress(trailing));
  EXPECT_FALSE(brotli_decompress(std::vector<std::uint8_t>{}));
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decompress(garbage));
}

// A stream that fails to decompress makes get() return an error naming the key, rather than an
// empty result. all() then fails as a whole.
TEST(StartPageAssets, DamagedStreamIsAnErrorNotNothing) {
  static const std::uint8_t kGarbage[] = {0xff, 0xff, 0xff, 0xff};
  StartPageAssets assets({{"/x.js", kGarbage}}, {}, {});
  auto bytes = assets.get("/x.js");
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().find("/x.js"), std::string::npos);
  EXPECT_FALSE(assets.all());
}

}  // namespace
}  // namespace korvi::platform::assets
