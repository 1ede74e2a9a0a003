/*
 * Sends text to standard error in one fwrite and flushes it at once.
 */
#include "platform/core/stderr.h"

#include <cstdio>

namespace korvi {

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace korvi
