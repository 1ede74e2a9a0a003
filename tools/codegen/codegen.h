// Small helpers shared by the build-time generators that write C++ sources.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace korvi::tools {

// A C++ string literal (quotes included) whose value is exactly `bytes`.
[[nodiscard]] std::string cpp_string_literal(std::string_view bytes);

// Reads a whole file as bytes.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Writes `content` to `path` unless the file already holds exactly that, so that an
// unchanged output does not make the build recompile what includes it.
[[nodiscard]] Status write_if_changed(const std::filesystem::path& path, std::string_view content);

}  // namespace korvi::tools
