#include "platform/os/file_trust.h"

#include "platform/os/paths.h"

namespace korvi::platform::os {

// Owners and access lists are not judged here (see the header): a file is read as it is.
FileVerdict file_trust(const std::filesystem::path& path) {
  return {is_existing_regular_file(path) ? FileTrust::Trusted : FileTrust::Absent};
}

}  // namespace korvi::platform::os
