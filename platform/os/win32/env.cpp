#include "platform/os/env.h"

#include <windows.h>

#include <string>
#include <system_error>

#include "platform/os/win32/wide.h"

namespace korvi::platform::os {

using win32::last_error_text;
using win32::to_utf8;
using win32::to_wide;

std::expected<std::string, EnvMissing> read_env(std::string_view name) {
  // A name that is not UTF-8 cannot name any variable of a UTF-16 environment.
  const auto wide_name = to_wide(name);
  if (!wide_name || wide_name->find(L'\0') != std::wstring::npos) return std::unexpected(EnvMissing::Unset);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // An empty value also gives 0, without an error.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::unexpected(EnvMissing::Unset);
      value.clear();
      break;
    }
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // n counts the terminating zero when the buffer was too small
  }
  auto text = to_utf8(value);
  if (!text) return std::unexpected(EnvMissing::NotUnicode);
  return std::move(*text);
}

Status set_env(std::string_view name, std::string_view value) {
  const auto wide_name = to_wide(name);
  const auto wide_value = to_wide(value);
  if (!wide_name || !wide_value) return fail("environment variable " + std::string(name) + ": not UTF-8 text");
  if (!::SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str())) {
    return fail(last_error_text("SetEnvironmentVariable " + std::string(name)));
  }
  return {};
}

Status unset_env(std::string_view name) {
  const auto wide_name = to_wide(name);
  if (!wide_name) return fail("environment variable " + std::string(name) + ": not UTF-8 text");
  // Removing a variable that is not there is no failure, as with unsetenv.
  if (!::SetEnvironmentVariableW(wide_name->c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return fail(last_error_text("SetEnvironmentVariable " + std::string(name)));
  }
  return {};
}

std::filesystem::path temp_dir() {
  if (auto named = read_env("TMPDIR")) {
    std::error_code error;
    const auto dir = std::filesystem::path(*to_wide(*named));
    if (!named->empty() && std::filesystem::is_directory(dir, error)) return dir;
  }
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (n > 0 && n <= MAX_PATH) return std::filesystem::path(std::wstring(buffer, n));
  return L"C:\\Windows\\Temp";
}

}  // namespace korvi::platform::os
