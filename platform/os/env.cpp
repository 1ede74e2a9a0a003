/*
 * Reads the current directory without exceptions, turning any error code into a failure that
 * carries its message.
 */
#include "platform/os/env.h"

#include <system_error>

namespace korvi::platform::os {

Result<std::filesystem::path> current_dir() {
  std::error_code error;
  auto dir = std::filesystem::current_path(error);
  if (error) return fail(error.message());
  return dir;
}

}  // namespace korvi::platform::os
