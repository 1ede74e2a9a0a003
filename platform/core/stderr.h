// Lines for standard error, the shell's only log.
#pragma once

#include <string_view>

namespace korvi {

// Writes finished text (one or more whole lines) to standard error in one write, and flushes
// it, so that lines of several threads do not interleave and none waits in a buffer.
void write_stderr(std::string_view text);

}  // namespace korvi
