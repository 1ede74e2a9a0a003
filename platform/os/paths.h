// Paths of our own program and of files, and the names the platform fixes for the bundle.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace korvi::platform::os {

// The file name of the bundled Node.js runtime beside the executable.
[[nodiscard]] std::string_view bundled_node_name();

// The path of the running executable file.
[[nodiscard]] Result<std::filesystem::path> executable_path();

// The application's resource directory: the executable's directory.
[[nodiscard]] Result<std::filesystem::path> resource_dir();

// Whether the path names an existing regular file (following links). A directory, a
// missing entry or one that cannot be examined is not.
[[nodiscard]] bool is_existing_regular_file(const std::filesystem::path& path);

// The path as UTF-8 text, each sequence that is not valid Unicode replaced with U+FFFD.
[[nodiscard]] std::string path_text_lossy(const std::filesystem::path& path);

// A path made from UTF-8 text.
[[nodiscard]] std::filesystem::path path_from_text(std::string_view text);

}  // namespace korvi::platform::os
