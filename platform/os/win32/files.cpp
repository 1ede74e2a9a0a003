#include "platform/os/files.h"

#include <windows.h>
#include <aclapi.h>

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
  PSID user() { return reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid; }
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

// Whom a file's access list may let in: the user, and the system itself and its
// administrators, who can open every file anyway.
bool trusted(PSID sid, PSID user) {
  return ::EqualSid(sid, user) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// Why an existing file is not ours to write, or nothing when it is: it must be a plain
// file on disk with one link, owned by us, whose access list lets nobody else in.
const char* foreign_file(HANDLE file, PSID user) {
  if (::GetFileType(file) != FILE_TYPE_DISK) return "is not a regular file";
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return "cannot be examined";
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return "is not a regular file";
  }
  if (info.nNumberOfLinks != 1) return "has more than one link";
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "cannot be examined";
  }
  const char* why = nullptr;
  if (!owner || !::EqualSid(owner, user)) {
    why = "belongs to another user";
  } else if (!dacl) {
    why = "is open to other users";  // no access list at all lets everybody in
  } else {
    for (DWORD i = 0; i < dacl->AceCount && !why; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) {
        why = "cannot be examined";
      } else if (static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
                 !trusted(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, user)) {
        why = "is open to other users";
      }
    }
  }
  ::LocalFree(descriptor);
  return why;
}

}  // namespace

Status append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::string name = path_text_lossy(path);
  OwnerOnly security;
  if (!security.build()) return fail(name + ": " + error_text(::GetLastError()));
  // Append-only access makes every write land at the end, also when others write meanwhile.
  // The link itself is opened, never its target, so that it can be refused below.
  constexpr DWORD kAccess = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL;
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE raw = ::CreateFileW(path.c_str(), kAccess, kShare, security.attributes(), CREATE_NEW, kFlags, nullptr);
  bool created = raw != INVALID_HANDLE_VALUE;
  if (!created && ::GetLastError() == ERROR_FILE_EXISTS) {
    raw = ::CreateFileW(path.c_str(), kAccess, kShare, nullptr, OPEN_EXISTING, kFlags, nullptr);
  }
  if (raw == INVALID_HANDLE_VALUE) return fail(name + ": " + error_text(::GetLastError()));
  OwnedHandle file(raw);
  if (!created) {
    if (const char* why = foreign_file(file.get(), security.user())) return fail(name + ": " + why);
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
