#include "platform/os/file_trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/planted_files.h"

namespace korvi::platform::os {
namespace {

namespace fs = std::filesystem;
using korvi::testing::Planted;

class FileTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvi-file-trust-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directories(dir_));
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Only a regular file of the user's (or root's) that nobody else may write is trusted; a
// link is followed to the file it leads to, which is judged as a file is, and the link itself
// must be the user's too.
TEST_F(FileTrustTest, TrustsOnlyARegularFileNobodyElseCouldHaveWritten) {
  const struct {
    Planted kind;
    FileVerdict verdict;
  } cases[] = {
      {Planted::OwnPrivate, {FileTrust::Trusted}},
      {Planted::OwnReadable, {FileTrust::Trusted}},
      {Planted::OwnGroupWritable, {FileTrust::Trusted}},
      {Planted::OfNobody, {FileTrust::OtherOwner}},
      {Planted::WritableByAll, {FileTrust::WritableByOthers}},
      {Planted::WritableByOthersOnly, {FileTrust::WritableByOthers}},
      {Planted::ForeignGroupWritable, {FileTrust::WritableByGroup}},
      {Planted::LinkToOwnFile, {FileTrust::Trusted, Judged::LinkTarget}},
      {Planted::LinkToNobodysFile, {FileTrust::OtherOwner, Judged::LinkTarget}},
      {Planted::LinkOfNobody, {FileTrust::OtherOwner, Judged::Entry}},
      {Planted::LinkToWritableByAll, {FileTrust::WritableByOthers, Judged::LinkTarget}},
      {Planted::LinkToDirectory, {FileTrust::NotRegularFile, Judged::LinkTarget}},
      {Planted::DanglingLink, {FileTrust::Absent, Judged::LinkTarget}},
      {Planted::Directory, {FileTrust::Absent}},
      {Planted::Fifo, {FileTrust::NotRegularFile}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(korvi::testing::planted_name(c.kind));
    if (korvi::testing::needs_root(c.kind) && ::geteuid() != 0) continue;
    const auto path = dir_ / korvi::testing::planted_name(c.kind);
    korvi::testing::plant(path, c.kind);
    const FileVerdict seen = file_trust(path);
    EXPECT_EQ(seen.trust, c.verdict.trust);
    EXPECT_EQ(seen.judged, c.verdict.judged);
  }
  EXPECT_EQ(file_trust(dir_ / "missing"), FileVerdict{FileTrust::Absent});
  // A link to a link is followed to its end.
  fs::create_symlink(dir_ / korvi::testing::planted_name(Planted::LinkToOwnFile), dir_ / "link to a link");
  EXPECT_EQ(file_trust(dir_ / "link to a link"), (FileVerdict{FileTrust::Trusted, Judged::LinkTarget}));
}

// A file of root's is trusted as the user's own is, but root's group is not the user's.
TEST_F(FileTrustTest, RootsFileIsTrustedUnlessItsGroupMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to root";
  const auto readable = dir_ / "readable";
  const auto group_writable = dir_ / "group-writable";
  korvi::testing::plant(readable, Planted::OwnReadable);
  korvi::testing::plant(group_writable, Planted::OwnGroupWritable);
  ASSERT_EQ(::chown(group_writable.c_str(), 0, 0), 0);
  // Judged by the user nobody, for the moment of two calls.
  ASSERT_EQ(::seteuid(korvi::testing::kNobody), 0);
  const FileVerdict seen[] = {file_trust(readable), file_trust(group_writable)};
  ASSERT_EQ(::seteuid(0), 0);
  EXPECT_EQ(seen[0].trust, FileTrust::Trusted);
  EXPECT_EQ(seen[1].trust, FileTrust::WritableByGroup);
}

}  // namespace
}  // namespace korvi::platform::os
