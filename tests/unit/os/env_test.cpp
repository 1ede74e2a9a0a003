/*
 * Tests small OS helpers. read_env tells an unset variable from one whose value is not valid
 * Unicode, and keeps empty and space-padded values as they are. executable_path and resource_dir
 * find the test binary and its directory. path_text_lossy replaces bytes that are not valid text,
 * and fill_random fills two buffers differently.
 */
#include "platform/os/env.h"

#include <gtest/gtest.h>

#include "platform/os/paths.h"
#include "platform/os/random.h"

namespace korvi::platform::os {
namespace {

TEST(Env, TellsUnsetFromNotUnicode) {
  // Unset first so an earlier value can't decide the first expectation, and again at the end so
  // nothing leaks into later tests.
  ASSERT_TRUE(unset_env("KORVI_TEST_ENV"));
  EXPECT_EQ(read_env("KORVI_TEST_ENV").error(), EnvMissing::Unset);
  ASSERT_TRUE(set_env("KORVI_TEST_ENV", "bad\xFF"));
  EXPECT_EQ(read_env("KORVI_TEST_ENV").error(), EnvMissing::NotUnicode);
  ASSERT_TRUE(set_env("KORVI_TEST_ENV", ""));
  EXPECT_EQ(read_env("KORVI_TEST_ENV").value(), "");
  ASSERT_TRUE(set_env("KORVI_TEST_ENV", " \xE4\xBD\xA0 "));
  EXPECT_EQ(read_env("KORVI_TEST_ENV").value(), " \xE4\xBD\xA0 ");
  ASSERT_TRUE(unset_env("KORVI_TEST_ENV"));
}

TEST(Paths, ExecutableAndResourceDirectory) {
  auto exe = executable_path();
  ASSERT_TRUE(exe) << exe.error();
  // Holds only when the test binary is built under this name.
  EXPECT_EQ(exe->filename(), "korvi_os_tests");
  EXPECT_TRUE(is_existing_regular_file(*exe));
  auto dir = resource_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, exe->parent_path());
  EXPECT_FALSE(is_existing_regular_file(*dir));
  EXPECT_FALSE(is_existing_regular_file(*dir / "no-such-file"));
}

TEST(Paths, LossyTextOfABytePath) {
  EXPECT_EQ(path_text_lossy(std::filesystem::path("/tmp/a\xFFz")), "/tmp/a\xEF\xBF\xBDz");
}

TEST(Random, FillsDistinctBuffers) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  // Two 32-byte draws are equal only by vanishing chance.
  EXPECT_NE(std::string(std::begin(a), std::end(a)), std::string(std::begin(b), std::end(b)));
}

}  // namespace
}  // namespace korvi::platform::os
