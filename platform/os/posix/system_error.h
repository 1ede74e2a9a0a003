// The system's text for an errno value, as every POSIX service of this directory reports it.
#pragma once

#include <string>
#include <system_error>

namespace korvi::platform::os::posix {

[[nodiscard]] inline std::string errno_text(int error) {
  return std::system_category().message(error);
}

}  // namespace korvi::platform::os::posix
