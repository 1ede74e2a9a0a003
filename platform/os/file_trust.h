// Whether a file that steers one of our programs can only hold what this user (or the system
// administrator) wrote, as an SSH server asks of a user's own files before it reads them.
#pragma once

#include <filesystem>

namespace korvi::platform::os {

enum class FileTrust {
  // No entry of that name, one that cannot be examined, or a directory: nothing to read.
  Absent,
  // A regular file owned by this user or by the administrator that nobody else may write.
  Trusted,
  // The name is a symbolic link (never followed, wherever it points).
  SymbolicLink,
  // A FIFO, a socket or a device.
  NotRegularFile,
  // Owned by another user.
  OtherOwner,
  // Every user may write it.
  WritableByOthers,
  // Its group may write it, and that group is not this user's alone.
  WritableByGroup,
};

// What the entry at `path` is, judged as above. On POSIX systems the entry itself is
// examined (not a link's target); "this user" is the effective user, and a group counts as
// the user's alone when it is the user's primary group, is named after the user and lists no
// other member, as user private groups are; another account given that group as its primary
// one is not looked for. Access granted by an access-control list beyond the mode bits is
// not examined either.
// On Windows, where ownership and access work otherwise, an existing regular file (links
// followed) is Trusted and anything else Absent.
[[nodiscard]] FileTrust file_trust(const std::filesystem::path& path);

}  // namespace korvi::platform::os
