#include "platform/os/paths.h"

#include <windows.h>

#include <string>

#include "platform/os/text.h"
#include "platform/os/win32/wide.h"

namespace korvi::platform::os {

std::string_view bundled_node_name() { return "node.exe"; }

Result<std::filesystem::path> executable_path() {
  // The path may be longer than MAX_PATH: grow until it fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(win32::last_error_text("GetModuleFileName"));
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return fail("GetModuleFileName: the path is too long");
    buffer.resize(buffer.size() * 2);
  }
}

bool is_existing_regular_file(const std::filesystem::path& path) {
  // Opening the file itself follows links to their target.
  HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  // A device ("NUL", "CON") opens too, but is no file on a disk.
  const bool ok = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) != 0;
  ::CloseHandle(file);
  return ok && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string path_text_lossy(const std::filesystem::path& path) { return win32::to_utf8_lossy(path.native()); }

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(*win32::to_wide(utf8_lossy(text)));
}

}  // namespace korvi::platform::os
