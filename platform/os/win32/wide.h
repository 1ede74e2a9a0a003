// UTF-8 and UTF-16 conversions and the system's error texts, for the Windows services of
// this directory.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvi::platform::os::win32 {

// UTF-16 form of UTF-8 text; none when the bytes are not well-formed UTF-8.
[[nodiscard]] std::optional<std::wstring> to_wide(std::string_view utf8);

// UTF-8 form of UTF-16 text; none when it holds an unpaired surrogate.
[[nodiscard]] std::optional<std::string> to_utf8(std::wstring_view utf16);

// UTF-8 form of UTF-16 text, each unpaired surrogate replaced with U+FFFD.
[[nodiscard]] std::string to_utf8_lossy(std::wstring_view utf16);

// The system's message for an error code (GetLastError, WSAGetLastError), without the line
// break it ends with; "error N" when the system has none.
[[nodiscard]] std::string error_text(DWORD code);

// "what: " and the message of the thread's last error.
[[nodiscard]] std::string last_error_text(std::string_view what);

}  // namespace korvi::platform::os::win32
