// The process environment, the current directory and the temporary directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace korvi::platform::os {

// Why a variable has no text value.
enum class EnvMissing {
  Unset,
  NotUnicode,  // set, but its value is not valid UTF-8
};

// The value of an environment variable of our own process, as UTF-8 text.
[[nodiscard]] std::expected<std::string, EnvMissing> read_env(std::string_view name);

// Changes our own environment. Not safe while another thread reads or changes it: meant for
// start-up and for tests.
[[nodiscard]] Status set_env(std::string_view name, std::string_view value);
[[nodiscard]] Status unset_env(std::string_view name);

[[nodiscard]] Result<std::filesystem::path> current_dir();

// The directory for temporary files: TMPDIR when it names one, else the system's default.
[[nodiscard]] std::filesystem::path temp_dir();

}  // namespace korvi::platform::os
