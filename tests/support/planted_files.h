// The kinds of entry that a directory others can use may hold under the name of one's own
// configuration file, for tests of which files the shell reads.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace korvi::testing {

enum class Planted {
  OwnPrivate,            // ours, 0600
  OwnReadable,           // ours, 0644
  OwnGroupWritable,      // ours, 0664, of our primary group (root's, a group of root alone)
  OfNobody,              // 0644, owned by the user nobody
  WritableByAll,         // ours, 0666
  WritableByOthersOnly,  // ours, 0602
  ForeignGroupWritable,  // ours, 0664, of the group nogroup
  LinkToOwnFile,         // a symbolic link to a file of ours, 0600
  LinkToNobodysFile,     // a link of ours to a file owned by nobody, 0644
  LinkOfNobody,          // a link owned by nobody to a file of ours, 0600
  LinkToWritableByAll,   // a link of ours to a file of ours, 0666
  LinkToDirectory,       // a link of ours to a directory
  DanglingLink,          // a link of ours to nothing
  Directory,
  Fifo,
};

inline const char* planted_name(Planted kind) {
  switch (kind) {
    case Planted::OwnPrivate: return "own 0600";
    case Planted::OwnReadable: return "own 0644";
    case Planted::OwnGroupWritable: return "own 0664, own group";
    case Planted::OfNobody: return "owned by nobody";
    case Planted::WritableByAll: return "own 0666";
    case Planted::WritableByOthersOnly: return "own 0602";
    case Planted::ForeignGroupWritable: return "own 0664, group nogroup";
    case Planted::LinkToOwnFile: return "link to an own 0600 file";
    case Planted::LinkToNobodysFile: return "link to a file of nobody";
    case Planted::LinkOfNobody: return "link of nobody to an own file";
    case Planted::LinkToWritableByAll: return "link to an own 0666 file";
    case Planted::LinkToDirectory: return "link to a directory";
    case Planted::DanglingLink: return "link to nothing";
    case Planted::Directory: return "directory";
    case Planted::Fifo: return "FIFO";
  }
  return "?";
}

// Only root can give a file to another user or group; root's primary group is its own alone.
inline bool needs_root(Planted kind) {
  return kind == Planted::OfNobody || kind == Planted::ForeignGroupWritable || kind == Planted::OwnGroupWritable ||
         kind == Planted::LinkToNobodysFile || kind == Planted::LinkOfNobody;
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Makes `path` an entry of that kind, holding "A=1" when it is a file. A link's target is
// made beside it, under the name with "-target" added (none for the link to nothing).
inline void plant(const std::filesystem::path& path, Planted kind) {
  namespace fs = std::filesystem;
  const auto file = [](const fs::path& at, unsigned mode) {
    std::ofstream(at) << "A=1\n";
    ASSERT_EQ(::chmod(at.c_str(), mode), 0) << at;
  };
  switch (kind) {
    case Planted::OwnPrivate: return file(path, 0600);
    case Planted::OwnReadable: return file(path, 0644);
    case Planted::OwnGroupWritable:
      file(path, 0664);
      ASSERT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0);
      return;
    case Planted::OfNobody:
      file(path, 0644);
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0);
      return;
    case Planted::WritableByAll: return file(path, 0666);
    case Planted::WritableByOthersOnly: return file(path, 0602);
    case Planted::ForeignGroupWritable:
      file(path, 0664);
      ASSERT_EQ(::chown(path.c_str(), ::geteuid(), kNogroup), 0);
      return;
    case Planted::LinkToOwnFile:
    case Planted::LinkToNobodysFile:
    case Planted::LinkOfNobody:
    case Planted::LinkToWritableByAll: {
      const fs::path target = path.string() + "-target";
      plant(target, kind == Planted::LinkToNobodysFile     ? Planted::OfNobody
                    : kind == Planted::LinkToWritableByAll ? Planted::WritableByAll
                                                           : Planted::OwnPrivate);
      fs::create_symlink(target, path);
      if (kind == Planted::LinkOfNobody) {
        ASSERT_EQ(::lchown(path.c_str(), kNobody, kNogroup), 0);
      }
      return;
    }
    case Planted::LinkToDirectory: {
      const fs::path target = path.string() + "-target";
      fs::create_directory(target);
      fs::create_symlink(target, path);
      return;
    }
    case Planted::DanglingLink: fs::create_symlink(path.string() + "-target", path); return;
    case Planted::Directory: fs::create_directory(path); return;
    case Planted::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); return;
  }
}

// Entries with exactly the given mode bits and owners (ours unless told), for the ways to a
// file through directories and links; umask has no say in them.
inline void make_dir(const std::filesystem::path& at, mode_t mode, uid_t uid = ::geteuid(), gid_t gid = ::getegid()) {
  ASSERT_TRUE(std::filesystem::create_directory(at)) << at;
  ASSERT_EQ(::chown(at.c_str(), uid, gid), 0) << at;
  ASSERT_EQ(::chmod(at.c_str(), mode), 0) << at;
}
inline void make_file(const std::filesystem::path& at, mode_t mode = 0600, uid_t uid = ::geteuid()) {
  plant(at, Planted::OwnPrivate);
  ASSERT_EQ(::chown(at.c_str(), uid, static_cast<gid_t>(-1)), 0) << at;
  ASSERT_EQ(::chmod(at.c_str(), mode), 0) << at;
}
inline void make_link(const std::filesystem::path& target, const std::filesystem::path& at, uid_t uid = ::geteuid()) {
  std::filesystem::create_symlink(target, at);
  ASSERT_EQ(::lchown(at.c_str(), uid, static_cast<gid_t>(-1)), 0) << at;
}

}  // namespace korvi::testing
