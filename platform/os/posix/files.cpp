#include "platform/os/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/posix/system_error.h"

namespace korvi::platform::os {

namespace {

struct ClosesFd {
  int fd;
  ~ClosesFd() { ::close(fd); }
};

}  // namespace

Status append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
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
