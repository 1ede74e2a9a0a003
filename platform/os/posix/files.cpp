#include "platform/os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/posix/system_error.h"

namespace korvi::platform::os {

namespace {

struct ClosesFd {
  int fd;
  ~ClosesFd() { ::close(fd); }
};

// Non-blocking so that a FIFO put in the file's place cannot hold the caller up; it is then
// refused as not a regular file.
constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Why an existing file is not ours to write, or nothing when it is.
const char* foreign_file(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return "cannot be examined";
  if (!S_ISREG(info.st_mode)) return "is not a regular file";
  if (info.st_uid != ::geteuid()) return "belongs to another user";
  if (info.st_nlink != 1) return "has more than one link";
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) return "is open to other users";
  return nullptr;
}

}  // namespace

Status append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) {
    fd = ::open(path.c_str(), kFlags);
    if (fd >= 0) {
      if (const char* why = foreign_file(fd)) {
        ::close(fd);
        return fail(path.string() + ": " + why);
      }
    }
  }
  if (fd < 0) return fail(path.string() + ": " + posix::errno_text(errno));
  ClosesFd closes{fd};
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(path.string() + ": " + posix::errno_text(n < 0 ? errno : EIO));
    written += std::size_t(n);
  }
  return {};
}

}  // namespace korvi::platform::os
