/*
 * Tests for parse_json and write_json. The first test parses each case and compares either the
 * written-back value or the error text; its cases cover member order, repeated names, surrounding
 * white space, the nesting limit, a byte-order mark and NUL bytes. The second test lists inputs
 * that are not exactly one document and expects the JSON library's parse_error text for each.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace korvi::platform {
namespace {

using namespace std::string_literals;

// Gives depth arrays nested and closed; for example, depth 2 gives "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Objects nested `depth` levels deep, left open.
std::string open_objects(std::size_t depth) {
  // The objects are never closed, so the text is also invalid JSON. The test expects the depth
  // error, so depth must be reported before the missing ends are.
  std::string text;
  for (std::size_t level = 0; level < depth; ++level) text += "{\"a\":";
  return text;
}

TEST(JsonReader, ReadsExactlyOneDocumentWithinTheNestingLimit) {
  // A repeated name keeps the first one's position but takes the last value. Brackets inside a
  // string do not count toward depth. A NUL byte is refused anywhere, even right after a complete
  // value.
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // the value written back, or "error: " and the reason
  } cases[] = {
      {"members in the order sent", R"({"z":1,"a":{"y":2,"b":3},"m":[{"q":0,"c":1}]})",
       R"({"z":1,"a":{"y":2,"b":3},"m":[{"q":0,"c":1}]})"},
      {"a repeated name keeps its place and takes the last value", R"({"a":1,"b":2,"a":{"x":3}})",
       R"({"a":{"x":3},"b":2})"},
      {"white space around the value", " \t\r\n[1, \"two\"]\n ", R"([1,"two"])"},
      {"as deep as the limit", nested(kJsonDepthLimit), nested(kJsonDepthLimit)},
      {"one level deeper", nested(kJsonDepthLimit + 1), "error: nested deeper than 512 levels"},
      {"far deeper, in objects", open_objects(300000), "error: nested deeper than 512 levels"},
      {"deep nesting inside a string is text", "\"" + std::string(100000, '[') + "\"",
       "\"" + std::string(100000, '[') + "\""},
      {"byte-order mark", "\xEF\xBB\xBF{}", "error: a byte-order mark stands before the document"},
      {"NUL after the value", "{}\0garbage"s, "error: the text holds a NUL byte"},
      {"NUL at the end", "{}\0"s, "error: the text holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_json(c.text);
    EXPECT_EQ(value ? write_json(*value) : "error: " + value.error(), c.expected);
  }
}

TEST(JsonReader, RefusesWhatIsNotOneDocument) {
  // All of these fail: empty or blank text, two documents, trailing text, a trailing comma, a name
  // without a value, a truncated literal, a comment, and single quotes.
  for (const char* text : {"", "   ", "{} {}", "{\"a\":1} x", "[1,]", "{\"a\"}", "nul", "/* c */ 1", "'x'"}) {
    SCOPED_TRACE(text);
    auto value = parse_json(text);
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().starts_with("[json.exception.parse_error.")) << value.error();
  }
}

}  // namespace
}  // namespace korvi::platform
