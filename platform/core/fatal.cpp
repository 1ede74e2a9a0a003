#include "platform/core/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace korvi {

void fatal_stop(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace korvi
