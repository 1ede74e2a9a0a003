/*
 * Finds the resource directory as the running executable's folder, failing when its path has no
 * parent.
 */
#include "platform/os/paths.h"

namespace korvi::platform::os {

Result<std::filesystem::path> resource_dir() {
  auto exe = executable_path();
  if (!exe) return fail(std::move(exe).error());
  if (!exe->has_parent_path()) return fail("the executable's path has no parent: " + path_text_lossy(*exe));
  return exe->parent_path();
}

}  // namespace korvi::platform::os
