#include "platform/os/file_trust.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

}  // namespace

FileVerdict file_trust(const std::filesystem::path& path) {
  const uid_t user = ::geteuid();
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {FileTrust::Absent};
  if (S_ISDIR(info.st_mode)) return {FileTrust::Absent};
  if (!S_ISLNK(info.st_mode)) return {judge(info, user)};
  // Whoever owns the link chose where it leads. Its own mode bits mean nothing.
  if (info.st_uid != user && info.st_uid != 0) return {FileTrust::OtherOwner};
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return {FileTrust::Absent, Judged::LinkTarget};
  return {judge(target, user), Judged::LinkTarget};
}

}  // namespace korvi::platform::os
