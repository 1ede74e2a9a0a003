/*
 * Tests the Windows side of the os helpers. These cover environment reads and writes that tell an
 * unset variable from one that is not Unicode, executable and resource paths, file trust, lossy
 * conversion between paths and UTF-8 text, random filling, and appending to files. The file tests
 * each work in a directory under temp_dir named with the process id; they clear it first and
 * remove it at the end. append_to_file is checked both as a plain appender and as a writer that
 * refuses files it did not make for itself: one with an open security descriptor, a second hard
 * link, and a symbolic link.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/os/env.h"
#include "platform/os/file_trust.h"
#include "platform/os/files.h"
#include "platform/os/paths.h"
#include "platform/os/random.h"

namespace korvi::platform::os {
namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Env, TellsUnsetFromNotUnicode) {
  ASSERT_TRUE(unset_env("KORVI_TEST_ENV"));
  // The variable is removed first, so the Unset case does not depend on the environment the test
  // was started in.
  EXPECT_EQ(read_env("KORVI_TEST_ENV").error(), EnvMissing::Unset);
  // A lone surrogate is what "not Unicode" means for a UTF-16 environment.
  for (const wchar_t* bad : {L"bad\xD800", L"\xDC00tail", L"a\xDBFF\xDBFF" L"b"}) {
    // Set through the wide API, since a lone surrogate has no UTF-8 form that set_env could be
    // given.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"KORVI_TEST_ENV", bad));
    EXPECT_EQ(read_env("KORVI_TEST_ENV").error(), EnvMissing::NotUnicode);
  }
  // An empty value is still a set variable: it reads back as an empty string, not as Unset.
  ASSERT_TRUE(set_env("KORVI_TEST_ENV", ""));
  EXPECT_EQ(read_env("KORVI_TEST_ENV").value_or("?"), "");
  ASSERT_TRUE(set_env("KORVI_TEST_ENV", " \xE4\xBD\xA0 \xF0\x9F\x94\x91"));
  EXPECT_EQ(read_env("KORVI_TEST_ENV").value_or("?"), " \xE4\xBD\xA0 \xF0\x9F\x94\x91");
  wchar_t wide[16] = {};
  // The returned count excludes the terminator: a space, U+4F60, a space and the key's surrogate
  // pair make five UTF-16 units.
  ASSERT_EQ(::GetEnvironmentVariableW(L"KORVI_TEST_ENV", wide, 16), 5u);
  EXPECT_EQ(std::wstring(wide), L" \x4F60 \xD83D\xDD11");
  // Longer than a first guess at the buffer size.
  const std::string long_value(5000, 'v');
  ASSERT_TRUE(set_env("KORVI_TEST_ENV", long_value));
  EXPECT_EQ(read_env("KORVI_TEST_ENV").value_or("?"), long_value);
  ASSERT_TRUE(unset_env("KORVI_TEST_ENV"));
  EXPECT_EQ(read_env("KORVI_TEST_ENV").error(), EnvMissing::Unset);
  // Unsetting a variable that is already unset still succeeds.
  EXPECT_TRUE(unset_env("KORVI_TEST_ENV"));
  // A value that is not valid UTF-8 is refused rather than converted lossily.
  EXPECT_FALSE(set_env("KORVI_TEST_ENV", "bad\xFF"));
}

TEST(Paths, ExecutableAndResourceDirectory) {
  auto exe = executable_path();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_EQ(exe->filename(), L"korvi_win32_os_tests.exe");
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(is_existing_regular_file(*exe));
  auto dir = resource_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, exe->parent_path());
  // A directory, a missing file and the NUL device each count as not being an existing regular
  // file.
  EXPECT_FALSE(is_existing_regular_file(*dir));
  EXPECT_FALSE(is_existing_regular_file(*dir / "no-such-file"));
  EXPECT_FALSE(is_existing_regular_file("NUL"));
  EXPECT_EQ(bundled_node_name(), "node.exe");
}

// Windows keeps no judgement of owners here: an existing regular file is read as it is.
TEST(FileTrust, AnExistingRegularFileIsTrustedAndNothingElseIsThere) {
  auto exe = executable_path();
  ASSERT_TRUE(exe) << exe.error();
  // Only the executable, a regular file, is Trusted; a directory, a missing path and a device all
  // come back Absent.
  EXPECT_EQ(file_trust(*exe).trust, FileTrust::Trusted);
  EXPECT_EQ(file_trust(exe->parent_path()).trust, FileTrust::Absent);
  EXPECT_EQ(file_trust(exe->parent_path() / "no-such-file").trust, FileTrust::Absent);
  EXPECT_EQ(file_trust("NUL").trust, FileTrust::Absent);
}

TEST(Paths, TextConversions) {
  // A lone surrogate, which UTF-8 cannot hold, becomes U+FFFD, while a valid surrogate pair
  // becomes one four-byte sequence.
  EXPECT_EQ(path_text_lossy(std::filesystem::path(L"C:\\a\xD800z")), "C:\\a\xEF\xBF\xBDz");
  EXPECT_EQ(path_text_lossy(std::filesystem::path(L"C:\\\x4F60\xD83D\xDD11")), "C:\\\xE4\xBD\xA0\xF0\x9F\x94\x91");
  EXPECT_EQ(path_from_text("C:\\\xE4\xBD\xA0\xF0\x9F\x94\x91").native(), L"C:\\\x4F60\xD83D\xDD11");
  // In the other direction, an invalid UTF-8 byte becomes U+FFFD.
  EXPECT_EQ(path_from_text("a\xFFz").native(), L"a\xFFFDz");
}

TEST(Random, FillsDistinctBuffers) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  // Two independent 32-byte fills are expected to differ; an empty span succeeds with nothing to
  // fill.
  EXPECT_NE(std::string(std::begin(a), std::end(a)), std::string(std::begin(b), std::end(b)));
  EXPECT_TRUE(fill_random(std::span<unsigned char>()));
}

TEST(Files, AppendsToANewOrExistingFile) {
  // The process id in the name keeps concurrent runs apart, and remove_all clears whatever an
  // interrupted run left.
  const auto dir = temp_dir() / ("korvi-files-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  // A non-ASCII file name checks that the path reaches the file system intact.
  const auto log = dir / L"log \x4F60.txt";
  for (const char* line : {"one\n", "two\n"}) {
    // The first call creates the file, and the second appends after its contents.
    auto appended = append_to_file(log, line);
    ASSERT_TRUE(appended) << appended.error();
  }
  EXPECT_EQ(read_file(log), "one\ntwo\n");
  auto missing_dir = append_to_file(dir / "no-such-dir" / "log", "x");
  ASSERT_FALSE(missing_dir);
  // The error text must name the path that failed.
  EXPECT_NE(missing_dir.error().find("no-such-dir"), std::string::npos) << missing_dir.error();

  std::filesystem::remove_all(dir);
}

// A file somebody else may have put in a shared directory is never written: one open to
// everybody, and a second link to a file of ours.
TEST(Files, RefusesAFileItDidNotMakeForItself) {
  const auto dir = temp_dir() / ("korvi-foreign-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  const auto open_to_all = dir / "open";
  // A DACL that is present but null grants every access to everyone, so this file is one that
  // anybody could have planted or could write.
  SECURITY_DESCRIPTOR everybody{};
  ASSERT_TRUE(::InitializeSecurityDescriptor(&everybody, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&everybody, TRUE, nullptr, FALSE));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &everybody, FALSE};
  HANDLE made = ::CreateFileW(open_to_all.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  ::CloseHandle(made);
  const auto own = dir / "own";
  const auto second_link = dir / "link";
  ASSERT_TRUE(append_to_file(own, "kept"));
  // The hard link gives our own file a second name, so that file now has two links.
  ASSERT_TRUE(::CreateHardLinkW(second_link.c_str(), own.c_str(), nullptr));
  for (const auto& planted : {open_to_all, second_link}) {
    SCOPED_TRACE(planted.string());
    // Each is refused before anything is written: the open file stays empty, and the linked file
    // keeps only its own text.
    EXPECT_FALSE(append_to_file(planted, "x"));
  }
  EXPECT_EQ(read_file(open_to_all), "");
  EXPECT_EQ(read_file(own), "kept");
  std::filesystem::remove_all(dir);
}

TEST(Files, RefusesASymbolicLink) {
  const auto dir = temp_dir() / ("korvi-link-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  const auto target = dir / "target";
  const auto link = dir / "link";
  { std::ofstream(target) << "kept"; }
  // The unprivileged flag allows creation without elevation where the system permits it. The
  // attribute check then confirms that a reparse point really exists.
  const bool made = ::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    std::filesystem::remove_all(dir);
    // Wine 8 reports success but makes no link.
    GTEST_SKIP() << "this system makes no symbolic links";
  }
  // The link is refused, and the file it points to keeps its text.
  EXPECT_FALSE(append_to_file(link, "x"));
  EXPECT_EQ(read_file(target), "kept");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvi::platform::os
