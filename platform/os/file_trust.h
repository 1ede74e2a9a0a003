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
  // More symbolic links on the way than the bound allows, as a loop of links makes.
  TooManyLinks,
};

// Which entry the judgement is of: the one at the path, the file a symbolic link there leads
// to, or a directory or another link on the way to either.
enum class Judged { Entry, LinkTarget, Directory, Link };

struct FileVerdict {
  FileTrust trust;
  Judged judged = Judged::Entry;
  // The directory or link on the way that failed (Judged::Directory, Judged::Link), as the
  // walk reached it: links before it resolved, so it names no link but itself.
  std::filesystem::path at = {};
  bool operator==(const FileVerdict&) const = default;
};

// How many symbolic links one judgement follows at most, as the Linux kernel does.
inline constexpr int kMaxLinksFollowed = 40;

// What the entry at `path` is, judged as above, and whether the file that a later open of
// `path` reaches, and its bytes, are beyond the reach of anybody but this user and the
// administrator. On POSIX systems the path is walked from the root one component at a time
// (a relative path from the current directory), as OpenSSH's strict modes walk to a user's
// key files: every symbolic link on the way is read and followed (a relative target from the
// link's own directory, at most kMaxLinksFollowed of them), and must be this user's or the
// administrator's (who else could point it elsewhere; its mode bits mean nothing); every
// directory on the way, to the file and to each link, must be this user's or the
// administrator's, and neither others nor a group other than the user's own may write to it,
// since whoever may write a directory may rename what is in it. A sticky directory (as /tmp)
// is the exception: there only an entry's owner, the directory's and the administrator may
// rename or remove it, so it passes for the entries in it that are this user's or the
// administrator's. The file the walk ends at is judged as a file at the path would be. The
// first failure, from the root down, is the verdict; within one step the entry's own owner
// goes before the directory that holds it. A missing component, or one that cannot be
// examined, is Absent (of the link's target when the entry at the path is a link), and a
// directory at the path itself is Absent.
// "This user" is the effective user, and a group counts as the user's alone when it is the
// user's primary group, is named after the user and lists no other member, as user private
// groups are; another account given that group as its primary one is not looked for. Access
// granted by an access-control list beyond the mode bits is not examined either.
// On Windows, where ownership and access work otherwise, an existing regular file (links
// followed) is Trusted and anything else Absent.
[[nodiscard]] FileVerdict file_trust(const std::filesystem::path& path);

}  // namespace korvi::platform::os
