/*
 * Reads, sets and removes environment variables through the C library, and picks a temporary
 * directory that falls back to /tmp.
 */
#include "platform/os/env.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os/posix/system_error.h"
#include "platform/os/text.h"

namespace korvi::platform::os {

std::expected<std::string, EnvMissing> read_env(std::string_view name) {
  // The name is copied so getenv gets a null-terminated string; a value that is not valid UTF-8 is
  // reported as NotUnicode.
  const char* value = ::getenv(std::string(name).c_str());
  if (value == nullptr) return std::unexpected(EnvMissing::Unset);
  std::string text(value);
  if (!is_valid_utf8(text)) return std::unexpected(EnvMissing::NotUnicode);
  return text;
}

Status set_env(std::string_view name, std::string_view value) {
  // The final 1 overwrites any value already set.
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return fail("setenv " + std::string(name) + ": " + posix::errno_text(errno));
  }
  return {};
}

Status unset_env(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) {
    return fail("unsetenv " + std::string(name) + ": " + posix::errno_text(errno));
  }
  return {};
}

std::filesystem::path temp_dir() {
  std::error_code error;
  auto dir = std::filesystem::temp_directory_path(error);
  // On any error the standard library reports, /tmp stands in rather than failing.
  if (error) return "/tmp";
  return dir;
}

}  // namespace korvi::platform::os
