// A fatal stop: the message goes to standard error and the process ends at once,
// abnormally, with no clean-up and no exit path.
#pragma once

#include <string_view>

namespace korvi {

[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace korvi
