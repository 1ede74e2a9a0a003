/*
 * Answers path questions on Linux: the running executable comes from the /proc/self/exe link,
 * files are checked with stat, and native path bytes become text through utf8_lossy.
 */
#include "platform/os/paths.h"

#include <sys/stat.h>

#include <system_error>

#include "platform/os/text.h"

namespace korvi::platform::os {

std::string_view bundled_node_name() { return "node"; }

Result<std::filesystem::path> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("/proc/self/exe: " + error.message());
  return path;
}

bool is_existing_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symlinks, so a link that leads to a regular file also counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string path_text_lossy(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(text); }

}  // namespace korvi::platform::os
