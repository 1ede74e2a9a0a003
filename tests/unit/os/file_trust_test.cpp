/*
 * Tests file_trust, which judges whether the file a path leads to could have been written by
 * anyone but the user or root. It returns a FileVerdict of the trust found, what was judged and
 * where the walk stopped. Entries are planted in a fresh directory for each test; entries owned by
 * another user need root, so those cases are skipped otherwise. The tests cover single planted
 * kinds, root's files judged as another user, whole paths walked through links and directories,
 * and a relative path.
 */
#include "platform/os/file_trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>

#include "tests/support/planted_files.h"

namespace korvi::platform::os {

// Verdicts in words in the tests' messages.
void PrintTo(const FileVerdict& verdict, std::ostream* out) {
  // Indexed by the enumerators' values, so the names must stay in the same order as the
  // enumerators of FileTrust and Judged.
  static constexpr const char* kTrust[] = {"Absent", "Trusted", "NotRegularFile", "OtherOwner",
                                           "WritableByOthers", "WritableByGroup", "TooManyLinks"};
  static constexpr const char* kJudged[] = {"Entry", "LinkTarget", "Directory", "Link"};
  *out << "{" << kTrust[static_cast<int>(verdict.trust)] << ", " << kJudged[static_cast<int>(verdict.judged)] << ", "
       << verdict.at << "}";
}

namespace {

namespace fs = std::filesystem;
using korvi::testing::Planted;

class FileTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart. A leftover of an earlier run with the
    // same id is removed first, since create_directories returns false for a directory that
    // already exists.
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
  // Cases name only trust and, where it matters, judged; at is not compared, since it would be the
  // absolute planted path.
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
    // Kinds owned by another user or group can only be planted as root.
    if (korvi::testing::needs_root(c.kind) && ::geteuid() != 0) continue;
    const auto path = dir_ / korvi::testing::planted_name(c.kind);
    korvi::testing::plant(path, c.kind);
    const FileVerdict seen = file_trust(path);
    EXPECT_EQ(seen.trust, c.verdict.trust);
    EXPECT_EQ(seen.judged, c.verdict.judged);
  }
  // A missing path is Absent, with the rest of the verdict at its defaults.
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
  // Gives the file to root and root's group. Judged as nobody, root's group is not the user's, so
  // its write bit counts.
  ASSERT_EQ(::chown(group_writable.c_str(), 0, 0), 0);
  // Judged by the user nobody, for the moment of two calls.
  ASSERT_EQ(::seteuid(korvi::testing::kNobody), 0);
  const FileVerdict seen[] = {file_trust(readable), file_trust(group_writable)};
  ASSERT_EQ(::seteuid(0), 0);
  EXPECT_EQ(seen[0].trust, FileTrust::Trusted);
  EXPECT_EQ(seen[1].trust, FileTrust::WritableByGroup);
}

// The file a later open reaches must be out of everybody else's reach: every link on the way
// is the user's or root's, and every directory on the way, to the file and to each link, is
// theirs and writable by nobody else, but for a sticky one that holds the user's entries.
TEST_F(FileTrustTest, WalksThePathAsAnOpenWouldAndJudgesEveryStepOnTheWay) {
  using korvi::testing::kNobody;
  using korvi::testing::kNogroup;
  using korvi::testing::make_dir;
  using korvi::testing::make_file;
  using korvi::testing::make_link;
  const uid_t us = ::geteuid();
  // Each case plants under its own numbered directory; at is given relative to it and made
  // absolute before comparing.
  const struct Case {
    const char* name;
    bool needs_root;  // plants entries of another user or group
    void (*plant)(const fs::path& base);
    const char* judged;  // the path judged, below the case's directory
    FileVerdict verdict;  // `at` below the case's directory
  } cases[] = {
      {"a chain of the user's links through another user's link", true,
       [](const fs::path& b) {
         make_dir(b / "cwd", 0755);
         make_file(b / "file");
         // The chain is cwd/.env → hop → file. hop is nobody's, so the walk stops at that link
         // with OtherOwner.
         make_link(b / "file", b / "hop", kNobody);
         make_link(b / "hop", b / "cwd/.env");
       },
       "cwd/.env", {FileTrust::OtherOwner, Judged::Link, "hop"}},
      {"another user's link in a directory of theirs", true,
       [](const fs::path& b) {
         make_dir(b / "cwd", 0755);
         make_file(b / "file");
         // The directory holding hop is reached before the link, so the verdict names the
         // directory, not the link.
         make_dir(b / "theirs", 0755, kNobody, kNogroup);
         make_link(b / "file", b / "theirs/hop", kNobody);
         make_link(b / "theirs/hop", b / "cwd/.env");
       },
       "cwd/.env", {FileTrust::OtherOwner, Judged::Directory, "theirs"}},
      {"the file's directory writable by all", false,
       [](const fs::path& b) {
         make_dir(b / "open", 0777);
         make_file(b / "open/.env");
       },
       "open/.env", {FileTrust::WritableByOthers, Judged::Directory, "open"}},
      {"a directory further up writable by others", false,
       [](const fs::path& b) {
         // 0772 lets others write, so open is reported although inner is private: anyone could
         // replace inner.
         make_dir(b / "open", 0772);
         make_dir(b / "open/inner", 0700);
         make_file(b / "open/inner/.env");
       },
       "open/inner/.env", {FileTrust::WritableByOthers, Judged::Directory, "open"}},
      {"a link's target in a directory writable by all", false,
       [](const fs::path& b) {
         make_dir(b / "cwd", 0755);
         make_dir(b / "open", 0777);
         make_file(b / "open/file");
         // The link is the user's, but its target lies in a directory anyone may write, so that
         // directory is reported.
         make_link(b / "open/file", b / "cwd/.env");
       },
       "cwd/.env", {FileTrust::WritableByOthers, Judged::Directory, "open"}},
      {"a link on the way in a directory writable by all", false,
       [](const fs::path& b) {
         make_dir(b / "cwd", 0755);
         make_dir(b / "open", 0777);
         make_file(b / "file");
         // Here the file itself is safe, but a link on the way sits in the open directory.
         make_link(b / "file", b / "open/hop");
         make_link(b / "open/hop", b / "cwd/.env");
       },
       "cwd/.env", {FileTrust::WritableByOthers, Judged::Directory, "open"}},
      {"a directory writable by a group that is not the user's alone", true,
       [](const fs::path& b) {
         // Owned by the user, but the group is nogroup, so the group write bit lets others in.
         make_dir(b / "shared", 0775, ::geteuid(), kNogroup);
         make_file(b / "shared/.env");
       },
       "shared/.env", {FileTrust::WritableByGroup, Judged::Directory, "shared"}},
      {"a directory writable by the user's private group", true,
       [](const fs::path& b) {
         // Trusted although group-writable, because the group is the user's own.
         make_dir(b / "mine", 0775);
         make_file(b / "mine/.env");
       },
       "mine/.env", {FileTrust::Trusted}},
      {"a sticky directory writable by all, with the user's file", false,
       [](const fs::path& b) {
         // The sticky bit keeps others from removing or renaming the user's entries, so a
         // world-writable sticky directory still passes.
         make_dir(b / "sticky", 01777);
         make_file(b / "sticky/.env");
       },
       "sticky/.env", {FileTrust::Trusted}},
      {"a sticky directory writable by all, with the user's directory and link", false,
       [](const fs::path& b) {
         make_dir(b / "sticky", 01777);
         make_dir(b / "sticky/mine", 0700);
         make_file(b / "sticky/mine/file");
         make_link(b / "sticky/mine/file", b / "sticky/hop");
         // Both links and the directory are the user's, so the chain .env → hop → mine/file is
         // trusted, judged at the link's target.
         make_link(b / "sticky/hop", b / "sticky/mine/.env");
       },
       "sticky/mine/.env", {FileTrust::Trusted, Judged::LinkTarget}},
      {"a sticky directory, with another user's directory", true,
       [](const fs::path& b) {
         make_dir(b / "sticky", 01777);
         // Inside a sticky directory only the user's entries are protected; a directory of
         // nobody's there is reported at that directory.
         make_dir(b / "sticky/theirs", 0755, kNobody, kNogroup);
         make_file(b / "sticky/theirs/.env");
       },
       "sticky/theirs/.env", {FileTrust::OtherOwner, Judged::Directory, "sticky/theirs"}},
      {"a sticky directory, with another user's link", true,
       [](const fs::path& b) {
         make_dir(b / "cwd", 0755);
         make_dir(b / "sticky", 01777);
         make_file(b / "file");
         make_link(b / "file", b / "sticky/hop", kNobody);
         make_link(b / "sticky/hop", b / "cwd/.env");
       },
       "cwd/.env", {FileTrust::OtherOwner, Judged::Link, "sticky/hop"}},
      {"a sticky directory of another user's", true,
       [](const fs::path& b) {
         // The owner of a sticky directory may remove any entry in it, so a sticky directory of
         // nobody's is not trusted.
         make_dir(b / "sticky", 01777, kNobody, kNogroup);
         make_file(b / "sticky/.env");
       },
       "sticky/.env", {FileTrust::OtherOwner, Judged::Directory, "sticky"}},
      {"a relative link, from its own directory", false,
       [](const fs::path& b) {
         make_dir(b / "a", 0755);
         make_dir(b / "b", 0777);
         make_file(b / "b/.env");
         // ../b/.env is resolved from a, where the link lives, so the walk reaches b, which is
         // 0777.
         make_link("../b/.env", b / "a/.env");
       },
       "a/.env", {FileTrust::WritableByOthers, Judged::Directory, "b"}},
      {"a relative link, from the directory that the link before it led to", false,
       [](const fs::path& b) {
         make_dir(b / "c", 0755);
         make_dir(b / "d", 0755);
         make_file(b / "c/file");
         make_file(b / "d/file", 0666);
         // A relative target is resolved from the directory of the link that holds it. hop's file
         // is d/file, mode 0666, not the safe c/file, so the target is writable by others.
         make_link("file", b / "d/hop");
         make_link(b / "d/hop", b / "c/.env");
       },
       "c/.env", {FileTrust::WritableByOthers, Judged::LinkTarget}},
      {"'..' after a link, from where the link led", false,
       [](const fs::path& b) {
         make_dir(b / "g", 0755);
         make_dir(b / "h", 0755);
         make_dir(b / "h/x", 0755);
         make_file(b / "g/file");
         make_file(b / "h/file", 0666);
         make_link(b / "h/x", b / "g/sub");
         // sub leads to h/x, so .. steps to h, not back to g: the file reached is h/file, mode
         // 0666, as the kernel would resolve it.
         make_link("sub/../file", b / "g/.env");
       },
       "g/.env", {FileTrust::WritableByOthers, Judged::LinkTarget}},
      {"a loop of links", false,
       [](const fs::path& b) {
         make_dir(b / "loop", 0755);
         make_link("a", b / "loop/.env");
         // .env and a point at each other; the walk gives up with TooManyLinks at the path it was
         // given.
         make_link(".env", b / "loop/a");
       },
       "loop/.env", {FileTrust::TooManyLinks, Judged::Link, "loop/.env"}},
      {"a link of the user's to the directory", false,
       [](const fs::path& b) {
         make_dir(b / "real", 0755);
         make_file(b / "real/.env");
         // A link to a directory in the middle of the path is followed; being the user's, it
         // leaves the path trusted.
         make_link(b / "real", b / "cwd");
       },
       "cwd/.env", {FileTrust::Trusted}},
      {"another user's link to the directory", true,
       [](const fs::path& b) {
         make_dir(b / "real", 0755);
         make_file(b / "real/.env");
         // The same link owned by nobody is reported at the link.
         make_link(b / "real", b / "cwd", kNobody);
       },
       "cwd/.env", {FileTrust::OtherOwner, Judged::Link, "cwd"}},
      {"nothing, through a link to the directory", false,
       [](const fs::path& b) {
         make_dir(b / "real", 0755);
         make_link(b / "real", b / "cwd");
       },
       "cwd/.env", {FileTrust::Absent}},
      {"a link into a directory that is not there", false,
       [](const fs::path& b) {
         make_dir(b / "cwd", 0755);
         // The target's directory is missing, so the verdict is Absent, judged at the link target.
         make_link(b / "missing/file", b / "cwd/.env");
       },
       "cwd/.env", {FileTrust::Absent, Judged::LinkTarget}},
      {"nothing, in a directory writable by all", false, [](const fs::path& b) { make_dir(b / "open", 0777); },
       "open/.env", {FileTrust::Absent}},
      {"a directory of that name, in a directory writable by all", false,
       [](const fs::path& b) {
         make_dir(b / "open", 0777);
         // A directory named .env counts as Absent, as the missing file in an open directory
         // before it does, not as untrusted.
         make_dir(b / "open/.env", 0755);
       },
       "open/.env", {FileTrust::Absent}},
  };
  // Resolves any links in the temporary directory's own path, so neither the walk nor the expected
  // at paths pass through links outside the cases.
  const fs::path root = fs::canonical(dir_);
  // Counts only the cases run, which is enough to give each its own directory.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && us != 0) continue;
    const fs::path base = root / std::to_string(index++);
    // A 0755 base of the user's passes itself, so any verdict comes from what the case planted.
    make_dir(base, 0755);
    c.plant(base);
    FileVerdict expected = c.verdict;
    // An empty at stays empty; otherwise it becomes the absolute path the walk reports.
    if (!expected.at.empty()) expected.at = base / expected.at;
    EXPECT_EQ(file_trust(base / c.judged), expected);
  }
}

// A relative path is walked from the root through the current directory, as the kernel
// resolves it.
TEST_F(FileTrustTest, ARelativePathIsJudgedFromTheRootDown) {
  // Canonical, so at matches the absolute directory reported for a relative path.
  const fs::path open = fs::canonical(dir_) / "open";
  korvi::testing::make_dir(open, 0777);
  korvi::testing::make_file(open / ".env");
  const fs::path before = fs::current_path();
  // The working directory is shared by the whole process; it is restored before checking, so a
  // failure doesn't leave later tests inside open.
  fs::current_path(open);
  const FileVerdict seen = file_trust(".env");
  fs::current_path(before);
  EXPECT_EQ(seen, (FileVerdict{FileTrust::WritableByOthers, Judged::Directory, open}));
}

}  // namespace
}  // namespace korvi::platform::os
