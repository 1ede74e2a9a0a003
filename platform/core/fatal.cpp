#include "platform/core/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace korvi {

void fatal_stop(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  // _Exit runs no atexit handlers and no destructors of statics: other threads may still be
  // using them, and nothing is to be cleaned up. Unlike abort it leaves no core dump and
  // tells whoever started us that the stop was ours.
  std::_Exit(kFatalExitCode);
}

}  // namespace korvi
