// Appending to a log file in a directory that other users may write to, such as the system
// temporary directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/core/result.h"

namespace korvi::platform::os {

// Appends `bytes` to the file at `path` in one write. The file is written only when it is
// our own: either it is created by this call, readable and writable by the user only, or it
// already exists as a regular file that this user owns, with a single link and no access for
// anybody else. A symbolic link, another kind of file or a file another user could have
// planted is refused with an error, and nothing is written.
[[nodiscard]] Status append_to_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvi::platform::os
