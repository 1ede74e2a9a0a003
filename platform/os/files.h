// Appending to a log file that other processes may read, write or delete meanwhile.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/core/result.h"

namespace korvi::platform::os {

// Appends `bytes` to the file at `path` in one write, creating it when missing. A new file
// is readable and writable by the user only, and a symbolic link in place of the file is
// refused, so that a name in a shared directory cannot be turned against another file.
[[nodiscard]] Status append_to_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvi::platform::os
