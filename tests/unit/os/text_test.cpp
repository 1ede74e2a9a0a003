/*
 * Tests the UTF-8 helpers. `utf8_lossy` must put one U+FFFD in place of each maximal invalid
 * subpart, and `is_valid_utf8` must agree with whether the text came out unchanged.
 * `char_boundary_at_or_after` moves an offset forward past continuation bytes and clamps it to the
 * length. `trim_whitespace` strips Unicode white space at both ends and nothing else.
 */
#include "platform/os/text.h"

#include <string>

#include <gtest/gtest.h>

namespace korvi::platform::os {
namespace {

// U+FFFD, the replacement character, in UTF-8.
constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
  const std::string r = kFffd;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE4\xBD", r},                      // truncated three-byte character: one replacement
      {"\xE4\xBD" "x", r + "x"},
      {"\xC0\xAF", r + r},                  // overlong lead is never valid
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},
      {"\xF0\x9F\x98", r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // Every case doubles as a validity check: text is valid exactly when the lossy form equals it.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(CharBoundary, SkipsContinuationBytes) {
  const std::string text = "a\xE4\xBD\xA0" "b";
  EXPECT_EQ(char_boundary_at_or_after(text, 0), 0u);
  EXPECT_EQ(char_boundary_at_or_after(text, 1), 1u);
  // Offsets 2 and 3 fall inside the three-byte character at 1 to 3, so both move to 4. Offset 9 is
  // past the end and clamps to the length, 5.
  EXPECT_EQ(char_boundary_at_or_after(text, 2), 4u);
  EXPECT_EQ(char_boundary_at_or_after(text, 3), 4u);
  EXPECT_EQ(char_boundary_at_or_after(text, 5), 5u);
  EXPECT_EQ(char_boundary_at_or_after(text, 9), 5u);
}

TEST(TrimWhitespace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_whitespace(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim_whitespace("\xE3\x80\x80" "x" "\xC2\xA0\xE2\x80\xA8"), "x");  // U+3000, U+00A0, U+2028
  EXPECT_EQ(trim_whitespace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  EXPECT_EQ(trim_whitespace("   "), "");
  EXPECT_EQ(trim_whitespace(""), "");
  EXPECT_EQ(trim_whitespace("\xE4\xBD\xA0"), "\xE4\xBD\xA0");
}

}  // namespace
}  // namespace korvi::platform::os
