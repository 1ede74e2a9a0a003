// Whether a file that steers one of our programs can only hold what this user (or the system
// administrator) wrote, as an SSH server asks of a user's own files before it reads them.
#pragma once

#include <filesystem>

namespace korvi::platform::os {

enum class FileTrust {
  // No entry of that name, one that cannot be examined, or a directory: nothing to read. Of
  // a symbolic link's target: the link leads to nothing.
  Absent,
  // A regular file owned by this user or by the administrator that nobody else may write.
  Trusted,
  // A FIFO, a socket or a device; of a link's target, also a directory.
  NotRegularFile,
  // Owned by another user.
  OtherOwner,
  // Every user may write it.
  WritableByOthers,
  // Its group may write it, and that group is not this user's alone.
  WritableByGroup,
};

// Which entry the judgement is of: the one at the path, or the file a symbolic link there
// leads to.
enum class Judged { Entry, LinkTarget };

struct FileVerdict {
  FileTrust trust;
  Judged judged = Judged::Entry;
  bool operator==(const FileVerdict&) const = default;
};

// What the entry at `path` is, judged as above. On POSIX systems a symbolic link is
// followed, as the program that reads the file will: the link itself must be this user's or
// the administrator's (who else could point it elsewhere), and the file it finally leads to
// is judged as a file at the path would be (links on the way are not examined, as
// directories are not). "This user" is the effective user, and a group counts as the user's
// alone when it is the user's primary group, is named after the user and lists no other
// member, as user private groups are; another account given that group as its primary one
// is not looked for. Access granted by an access-control list beyond the mode bits is not
// examined either.
// On Windows, where ownership and access work otherwise, an existing regular file (links
// followed) is Trusted and anything else Absent.
[[nodiscard]] FileVerdict file_trust(const std::filesystem::path& path);

}  // namespace korvi::platform::os
