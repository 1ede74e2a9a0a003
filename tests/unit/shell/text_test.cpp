#include <gtest/gtest.h>

#include "platform/core/text.h"

namespace korvi {
namespace {

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("abc \u00e9\u4e2d\U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe4\xb8"));          // cut short
}

TEST(Text, LossyReplacesEachBrokenSequenceOnce) {
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\uFFFDz");
  EXPECT_EQ(utf8_lossy("a\xe4\xb8z"), "a\uFFFDz");  // one truncated sequence, one mark
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\uFFFD\uFFFD");
  EXPECT_EQ(utf8_lossy("/tmp/\xe4\xb8\xad"), "/tmp/\u4e2d");
}

TEST(Text, TrimsUnicodeSpaceOnly) {
  EXPECT_EQ(trim_unicode_space("  a b \t\n"), "a b");
  EXPECT_EQ(trim_unicode_space("\u3000x\u00a0"), "x");
  EXPECT_EQ(trim_unicode_space(" \u200b "), "\u200b");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_space("   "), "");
}

}  // namespace
}  // namespace korvi
