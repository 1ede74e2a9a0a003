/*
 * Keeps the newest server error output in a bounded tail and empties the standard-output pipe. The
 * stderr reader decodes each read and appends it under the tail's mutex, and copy returns a
 * snapshot under the same mutex. Both readers loop until a read fails or returns zero bytes.
 */
#include "server_supervisor/server_supervisor.h"

#include <array>

#include "platform/os/text.h"

namespace korvi {

void append_to_tail(std::string& tail, std::string_view text) {
  tail += text;
  if (tail.size() <= StderrTail::kLimit) return;
  // Example: a 4100-byte tail with a 4096-byte limit gives a cut at 4. If byte 4 is inside a
  // multi-byte character, the cut moves forward, so the kept text can be slightly under 4096
  // bytes.
  const std::size_t cut = platform::os::char_boundary_at_or_after(tail, tail.size() - StderrTail::kLimit);
  tail.erase(0, cut);
}

void StderrTail::append(std::string_view text) {
  std::lock_guard lock(mutex_);
  append_to_tail(text_, text);
}

std::string StderrTail::copy() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void collect_server_stderr(platform::os::PipeReader pipe, std::shared_ptr<StderrTail> tail) {
  // With a buffer of kLimit bytes, no single read is larger than the whole tail.
  std::array<char, StderrTail::kLimit> buffer{};
  while (true) {
    const auto n = pipe.read(buffer);
    // A read error and end of file (zero bytes) both end the thread.
    if (!n || *n == 0) break;
    // Each read is decoded on its own: a character split between reads is replaced.
    tail->append(platform::os::utf8_lossy(std::string_view(buffer.data(), *n)));
  }
}

void drain_server_stdout(platform::os::PipeReader pipe) {
  std::array<char, 8192> buffer{};
  while (true) {
    const auto n = pipe.read(buffer);
    // The bytes are dropped. The loop exists only to keep the pipe from filling.
    if (!n || *n == 0) break;
  }
}

}  // namespace korvi
