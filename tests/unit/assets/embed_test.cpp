/*
 * Tests the embed tool. It covers the script hash, which treats CR LF as LF, the extraction of
 * inline scripts from HTML, and reading a frontend folder into slash-led keys. It also checks the
 * generated C++ source and its escaped string literals. The folder tests work in a temporary
 * directory that the fixture creates before each test and removes after it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/codegen/codegen.h"
#include "tools/embed_assets/embed.h"

namespace korvi::tools::embed {
namespace {

TEST(ScriptHash, KnownDigests) {
  // SHA-256 test vectors, Base64 encoded.
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

// Only a CR directly before an LF is dropped before hashing. For example, crlf_to_lf turns
// "\r\n\r\r\n\r" into "\n\r\n\r": the first pair becomes "\n", the lone CR stays, the next pair
// becomes "\n" and the final CR stays.
TEST(ScriptHash, CrLfCountsAsLfAndEveryOtherByteCounts) {
  const std::string base = script_hash_source("a\nb\n");
  EXPECT_EQ(script_hash_source("a\r\nb\r\n"), base);
  EXPECT_EQ(script_hash_source("a\r\nb\n"), base);
  EXPECT_NE(script_hash_source("a\rb\n"), base);     // a lone CR is a byte of its own
  EXPECT_NE(script_hash_source("a\r\r\nb\n"), base);  // only the CR right before LF goes
  EXPECT_NE(script_hash_source("a\nc\n"), base);
  EXPECT_NE(script_hash_source("a\nb"), base);
  EXPECT_EQ(crlf_to_lf("\r\n\r\r\n\r"), "\n\r\n\r");
}

// app.js must really contain CR LF for this test to mean anything. Removing every CR gives the
// same hash, which holds because the assets tests confirm app.js has no lone CR. The length of 53
// is the 8-character "'sha256-" plus 44 Base64 characters plus the closing quote. Flipping one bit
// in the middle of the file changes the hash.
TEST(ScriptHash, StartPageScriptIgnoresItsLineEnds) {
  auto app = read_file(std::string(KORVI_SOURCE_DIR) + "/frontend/app.js");
  ASSERT_TRUE(app) << app.error();
  ASSERT_NE(app->find("\r\n"), std::string::npos);
  std::string lf;
  for (char c : *app) {
    if (c != '\r') lf += c;
  }
  const std::string hash = script_hash_source(*app);
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='"));
  EXPECT_EQ(script_hash_source(lf), hash);
  std::string changed = *app;
  changed[changed.size() / 2] ^= 1;
  EXPECT_NE(script_hash_source(changed), hash);
}

// A tag with a src attribute, whatever its case, is skipped. A "src" that is only an attribute's
// value, or a ">" inside a quoted value, does not end the tag early. Tag names match whatever
// their case, but "<scripts>" is not a script. An empty body is not listed, CR LF inside a body is
// kept, and an unclosed script runs to the end of the text. The real index.html must contain no
// inline script.
TEST(InlineScripts, OnlyScriptsWrittenInsideThePage) {
  struct Case {
    std::string html;
    std::vector<std::string> scripts;
  };
  for (const auto& c : std::vector<Case>{
           {"<script src=\"app.js\"></script>", {}},
           {"<script SRC=app.js></script><script>a()</script>", {"a()"}},
           {"<SCRIPT type=\"module\">b()</Script>", {"b()"}},
           {"<script data-x=\"src\" title='a>b'>c()</script>", {"c()"}},
           {"<script></script><scripts>d()</scripts>", {}},
           {"<script>\r\ne()\r\n</script>", {"\r\ne()\r\n"}},
           {"<script>unterminated", {"unterminated"}},
       }) {
    EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
  }
  auto page = read_file(std::string(KORVI_SOURCE_DIR) + "/frontend/index.html");
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(inline_scripts(*page).empty());
}

class FrontendFolder : public ::testing::Test {
 protected:
  // The directory name carries the process id, so test processes running at the same time get
  // different folders. Anything left over from an earlier run with the same id is removed first.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("korvi-embed-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "sub");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes in binary mode so line ends reach the file exactly as given.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::filesystem::path dir_;
};

// Keys are paths relative to the folder with a leading slash and forward slashes. They come out
// sorted, and files in subfolders are included.
TEST_F(FrontendFolder, EveryFileUnderItsSlashKeyInOrder) {
  write("b.html", "<p>");
  write("a.js", "x");
  write("sub/c.css", "y");
  auto files = read_frontend(dir_);
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> keys;
  for (const auto& f : *files) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/a.js", "/b.html", "/sub/c.css"}));
  EXPECT_EQ(files->at(2).bytes, "y");
}

TEST_F(FrontendFolder, MissingFolderIsAnError) {
  EXPECT_FALSE(read_frontend(dir_ / "nope"));
}

// Each asset is named by an index-based constant, kAsset0 for the first. The .js file's content
// contributes a script hash to the source, and the HTML page gets its own entry holding the hash
// of its inline script.
TEST(GeneratedSource, NamesEveryKeyAndHash) {
  std::vector<FrontendFile> files = {{"/a.js", "x"}, {"/p.html", "<script>y</script>"}};
  auto source = generate_source(files);
  ASSERT_TRUE(source) << source.error();
  EXPECT_NE(source->find("{\"/a.js\", kAsset0}"), std::string::npos);
  EXPECT_NE(source->find(cpp_string_literal(script_hash_source("x"))), std::string::npos);
  EXPECT_NE(source->find("{\"/p.html\", {{HashKind::Script, " +
                         cpp_string_literal(script_hash_source("y")) + "}}}"),
            std::string::npos);
}

TEST(CppStringLiteral, EscapesWhatCouldChangeTheValue) {
  EXPECT_EQ(cpp_string_literal("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(cpp_string_literal(std::string("\x01" "1\xff", 3)), "\"\\0011\\377\"");
  EXPECT_EQ(cpp_string_literal("?\?="), "\"\\?\\?=\"");
}

}  // namespace
}  // namespace korvi::tools::embed
