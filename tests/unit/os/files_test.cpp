/*
 * Tests `append_to_file` inside a per-process scratch directory, which `SetUp` recreates and
 * `TearDown` removes for every test. A missing file is created with owner-only read and write and
 * then appended to. A path under a missing directory fails. The tests expect nothing to be written
 * through a path that already holds a file open to the group or others, a second hard link, a
 * symbolic link, a directory, a FIFO, or (when run as root) a file given to another user. `plant`
 * writes a file's text first and sets its mode afterwards.
 */
#include "platform/os/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace korvi::platform::os {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test runs apart. `remove_all` first clears a
    // directory an earlier run with the same id may have left, so `create_directories` returns
    // true only for a fresh one.
    dir_ = fs::temp_directory_path() / ("korvi-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directories(dir_));
  }
  void TearDown() override { fs::remove_all(dir_); }
  void plant(const fs::path& path, const std::string& text, fs::perms perms) {
    // The temporary stream is flushed and closed at the end of this statement, so the mode below
    // is set on the finished file and replaces whatever mode it was created with.
    std::ofstream(path) << text;
    fs::permissions(path, perms);
  }
  fs::path dir_;
};

TEST_F(Files, CreatesItsOwnFileForTheUserOnlyAndAppendsToIt) {
  const auto log = dir_ / "log";
  ASSERT_TRUE(append_to_file(log, "one\n"));
  ASSERT_TRUE(append_to_file(log, "two\n"));
  EXPECT_EQ(read_file(log), "one\ntwo\n");
  // Masking with `perms::all` drops the set-id and sticky bits, so the mode must be exactly 0600.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(append_to_file(dir_ / "no-such-dir" / "log", "x"));
}

// A file in a shared directory that somebody else may have put there is never written.
TEST_F(Files, RefusesAFileItDidNotMakeForItself) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& log, const fs::path& other)> make;
  };
  const Case cases[] = {
      {"open to other users",
       [&](const fs::path& log, const fs::path&) { plant(log, "kept", fs::perms(0666)); }},
      {"readable by the group", [&](const fs::path& log, const fs::path&) { plant(log, "kept", fs::perms(0640)); }},
      {"a second link to another file",
       [&](const fs::path& log, const fs::path& other) {
         plant(other, "kept", fs::perms(0600));
         // Both names now refer to one inode, so the planted 0600 file has two links.
         fs::create_hard_link(other, log);
       }},
      {"a symbolic link",
       [&](const fs::path& log, const fs::path& other) {
         plant(other, "kept", fs::perms(0600));
         fs::create_symlink(other, log);
       }},
      {"a directory", [&](const fs::path& log, const fs::path&) { fs::create_directory(log); }},
      {"a FIFO", [&](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own name from its description, so no case sees another's files.
    const auto log = dir_ / c.what;
    const auto other = dir_ / (std::string(c.what) + " target");
    c.make(log, other);
    auto written = append_to_file(log, "x");
    EXPECT_FALSE(written);
    // Directories and FIFOs are not read back; opening a FIFO for reading would block without a
    // writer.
    if (fs::is_regular_file(log)) {
      EXPECT_EQ(read_file(log), "kept");
    }
    if (fs::exists(other)) {
      EXPECT_EQ(read_file(other), "kept");
    }
  }
}

TEST_F(Files, RefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const auto log = dir_ / "log";
  plant(log, "kept", fs::perms(0600));
  // Changing a file's owner needs root, hence the skip above.
  ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
  auto written = append_to_file(log, "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("another user"), std::string::npos) << written.error();
  EXPECT_EQ(read_file(log), "kept");
}

}  // namespace
}  // namespace korvi::platform::os
