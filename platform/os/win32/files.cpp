#include "platform/os/files.h"

#include <windows.h>

#include <vector>

#include "platform/os/paths.h"
#include "platform/os/win32/handle.h"
#include "platform/os/win32/wide.h"

namespace korvi::platform::os {
namespace {

using win32::error_text;

using win32::OwnedHandle;

// A security descriptor whose only entry gives our own user full access, with nothing
// inherited from the directory: what a new file gets.
class OwnerOnly {
 public:
  bool build() {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return false;
    OwnedHandle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    user_.resize(size);
    if (!::GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    return ::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) &&
           ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
           ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
           ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
           ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  SECURITY_ATTRIBUTES* attributes() {
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    return &attributes_;
  }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;  // ACL entries need DWORD alignment, which new[] gives
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

Status append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::string name = path_text_lossy(path);
  OwnerOnly security;
  if (!security.build()) return fail(name + ": " + error_text(::GetLastError()));
  // Append-only access makes every write land at the end, also when others write meanwhile.
  // The link itself is opened, never its target, so that it can be refused below.
  HANDLE raw = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.attributes(),
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return fail(name + ": " + error_text(::GetLastError()));
  OwnedHandle file(raw);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return fail(name + ": " + error_text(::GetLastError()));
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(name + ": is a symbolic link or junction");
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
      return fail(name + ": " + error_text(::GetLastError()));
    }
    if (written == 0) return fail(name + ": nothing was written");
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace korvi::platform::os
