// A fatal stop: the message goes to standard error and the process ends at once with exit
// code 101, with no clean-up and no exit path.
#pragma once

#include <string_view>

namespace korvi {

// The exit code of every fatal stop.
inline constexpr int kFatalExitCode = 101;

[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace korvi
