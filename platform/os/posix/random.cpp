/*
 * Fills a caller's buffer with random bytes from the kernel's getrandom.
 */
#include "platform/os/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/os/posix/system_error.h"

namespace korvi::platform::os {

Status fill_random(std::span<unsigned char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // A call may return fewer bytes than were asked for, so each call fills only what is still
    // missing; an empty buffer returns at once.
    const ssize_t n = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("getrandom: " + posix::errno_text(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace korvi::platform::os
