#include "platform/os/file_trust.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvi::platform::os {
namespace {

// Runs a reentrant account lookup (getpwuid_r, getgrgid_r) with a buffer that grows until
// the record fits; false when there is no record or the lookup fails.
template <class Record, class Lookup>
bool look_up(Record& record, std::vector<char>& buffer, Lookup lookup) {
  buffer.resize(1024);
  for (;;) {
    Record* found = nullptr;
    const int error = lookup(&record, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == 0 && found != nullptr;
  }
}

// A user private group: the user's primary group, named after the user, with nobody else
// listed in it.
bool group_of_user_alone(gid_t gid, uid_t user) {
  passwd account{};
  std::vector<char> account_buffer;
  if (!look_up(account, account_buffer,
               [user](passwd* r, char* b, std::size_t n, passwd** f) { return ::getpwuid_r(user, r, b, n, f); })) {
    return false;
  }
  if (account.pw_gid != gid) return false;
  struct group entry {};
  std::vector<char> group_buffer;
  if (!look_up(entry, group_buffer,
               [gid](struct group* r, char* b, std::size_t n, struct group** f) {
                 return ::getgrgid_r(gid, r, b, n, f);
               })) {
    return false;
  }
  if (std::strcmp(entry.gr_name, account.pw_name) != 0) return false;
  for (char** member = entry.gr_mem; *member; ++member) {
    if (std::strcmp(*member, account.pw_name) != 0) return false;
  }
  return true;
}

// The file's own kind, owner and mode bits, judged as the header says.
FileTrust judge(const struct stat& info, uid_t user) {
  if (!S_ISREG(info.st_mode)) return FileTrust::NotRegularFile;
  if (info.st_uid != user && info.st_uid != 0) return FileTrust::OtherOwner;
  if ((info.st_mode & S_IWOTH) != 0) return FileTrust::WritableByOthers;
  if ((info.st_mode & S_IWGRP) != 0 && !group_of_user_alone(info.st_gid, user)) return FileTrust::WritableByGroup;
  return FileTrust::Trusted;
}

bool of_user_or_root(const struct stat& info, uid_t user) { return info.st_uid == user || info.st_uid == 0; }

// How somebody other than the user and root may rename or remove `entry` in `dir` (a
// directory of the user's or root's), if anybody may.
std::optional<FileTrust> exposed_in(const struct stat& dir, const struct stat& entry, uid_t user) {
  FileTrust how;
  if ((dir.st_mode & S_IWOTH) != 0) {
    how = FileTrust::WritableByOthers;
  } else if ((dir.st_mode & S_IWGRP) != 0 && !group_of_user_alone(dir.st_gid, user)) {
    how = FileTrust::WritableByGroup;
  } else {
    return std::nullopt;
  }
  // In a sticky directory only the entry's owner, the directory's and root may rename or
  // remove the entry.
  if ((dir.st_mode & S_ISVTX) != 0 && of_user_or_root(entry, user)) return std::nullopt;
  return how;
}

// Puts the components of `path` in front of those still to walk (the next one last). An
// empty one (after a final "/") stands for ".", so that what comes before it must still be
// a directory, as the kernel asks.
void walk_next(const std::filesystem::path& path, std::vector<std::string>& rest) {
  std::vector<std::string> components;
  for (const auto& component : path) {
    if (component == "/") continue;
    components.push_back(component.empty() ? std::string(".") : component.native());
  }
  rest.insert(rest.end(), components.rbegin(), components.rend());
}

}  // namespace

FileVerdict file_trust(const std::filesystem::path& path) {
  const uid_t user = ::geteuid();
  std::vector<std::string> rest;
  walk_next(path, rest);
  if (path.is_relative()) {
    std::error_code error;
    const auto here = std::filesystem::current_path(error);
    if (error) return {FileTrust::Absent};
    walk_next(here, rest);
  }
  // The directories walked into, from the root: each one the user's or root's, and nobody
  // else could have renamed it, by the time it was entered.
  std::vector<std::pair<std::filesystem::path, struct stat>> way(1, {"/", {}});
  if (::lstat("/", &way[0].second) != 0) return {FileTrust::Absent};
  if (!of_user_or_root(way[0].second, user)) return {FileTrust::OtherOwner, Judged::Directory, "/"};
  int links = 0;
  // Set once the entry at `path` turns out to be a link and the walk follows it.
  bool in_target = false;
  const auto judged = [&in_target] { return in_target ? Judged::LinkTarget : Judged::Entry; };
  while (!rest.empty()) {
    const std::string name = std::move(rest.back());
    rest.pop_back();
    if (name == ".") continue;
    // Every directory walked is a real one, so ".." is its parent, as the kernel takes it.
    if (name == "..") {
      if (way.size() > 1) way.pop_back();
      continue;
    }
    const auto& [dir_path, dir] = way.back();
    std::filesystem::path at = dir_path / name;
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return {FileTrust::Absent, judged()};
    const bool last = rest.empty();
    const bool entry = last && !in_target;
    if (S_ISLNK(info.st_mode)) {
      // Whoever owns a link chose where it leads. Its own mode bits mean nothing.
      if (!of_user_or_root(info, user)) {
        return entry ? FileVerdict{FileTrust::OtherOwner} : FileVerdict{FileTrust::OtherOwner, Judged::Link, at};
      }
      if (const auto how = exposed_in(dir, info, user)) return {*how, Judged::Directory, dir_path};
      if (links == kMaxLinksFollowed) return {FileTrust::TooManyLinks, Judged::Link, at};
      ++links;
      std::error_code error;
      const auto target = std::filesystem::read_symlink(at, error);
      if (entry) in_target = true;
      if (error || target.empty()) return {FileTrust::Absent, judged()};
      if (target.is_absolute()) way.resize(1);
      walk_next(target, rest);
      continue;
    }
    if (S_ISDIR(info.st_mode) && !last) {
      if (!of_user_or_root(info, user)) return {FileTrust::OtherOwner, Judged::Directory, at};
      if (const auto how = exposed_in(dir, info, user)) return {*how, Judged::Directory, dir_path};
      way.emplace_back(std::move(at), info);
      continue;
    }
    // A directory at the path itself holds nothing to read; one that a link leads to is no file.
    if (S_ISDIR(info.st_mode)) {
      return entry ? FileVerdict{FileTrust::Absent} : FileVerdict{FileTrust::NotRegularFile, judged()};
    }
    // Anything else on the way is not a directory to go through, and the open would fail.
    if (!last) return {FileTrust::Absent, judged()};
    if (const FileTrust trust = judge(info, user); trust != FileTrust::Trusted) return {trust, judged()};
    if (const auto how = exposed_in(dir, info, user)) return {*how, Judged::Directory, dir_path};
    return {FileTrust::Trusted, judged()};
  }
  // The path ends in "." or "..": at a directory.
  return in_target ? FileVerdict{FileTrust::NotRegularFile, Judged::LinkTarget} : FileVerdict{FileTrust::Absent};
}

}  // namespace korvi::platform::os
