// The Windows credential manager backend: one generic credential whose target name is the
// user name, a point and the service name, holding the secret as UTF-16 little-endian.
#include "platform/os/credential_vault.h"

#include <windows.h>
#include <wincred.h>

#include <memory>
#include <string>

#include "platform/os/win32/wide.h"

namespace korvi::platform::os {
namespace {

constexpr const wchar_t* kComment = L"korvi desktop credential";

// Frees the buffer CredReadW allocates, so a CredentialPtr releases it on every return path.
struct CredentialFree {
  void operator()(CREDENTIALW* credential) const { ::CredFree(credential); }
};
using CredentialPtr = std::unique_ptr<CREDENTIALW, CredentialFree>;

// The Windows error as the store's failures name it.
std::string error_name(DWORD code) {
  switch (code) {
    case ERROR_INVALID_PARAMETER: return "Windows ERROR_INVALID_PARAMETER";
    case ERROR_INVALID_FLAGS: return "Windows ERROR_INVALID_FLAGS";
    case ERROR_NOT_FOUND: return "Windows ERROR_NOT_FOUND";
    case ERROR_NO_SUCH_LOGON_SESSION: return "Windows ERROR_NO_SUCH_LOGON_SESSION";
    case ERROR_BAD_USERNAME: return "Windows ERROR_BAD_USERNAME";
    default: return "Windows error code " + std::to_string(code);
  }
}

// Whether ERROR_NOT_FOUND means the entry does not exist (read and delete) or is a plain failure
// (write).
enum class Missing { IsNoEntry, IsFailure };

VaultError store_error(DWORD code, Missing missing) {
  if (code == ERROR_NOT_FOUND && missing == Missing::IsNoEntry) return vault_no_entry();
  // A missing logon session reports the store as unreachable, not as failed.
  if (code == ERROR_NO_SUCH_LOGON_SESSION) return vault_unreachable(error_name(code));
  return vault_store_failure(error_name(code));
}

// The service and user come from our own code as UTF-8; anything else cannot name an entry.
VaultResult<std::wstring> wide(const std::string& text) {
  auto converted = win32::to_wide(text);
  if (!converted) return std::unexpected(vault_bad_encoding());
  return std::move(*converted);
}

}  // namespace

VaultResult<std::string> CredentialEntry::get_secret() const {
  // The target name joins user and service with a point, so user "u" and service "s" name the
  // target "u.s".
  auto target = wide(user_ + "." + service_);
  if (!target) return std::unexpected(std::move(target).error());
  CREDENTIALW* raw = nullptr;
  if (!::CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    return std::unexpected(store_error(::GetLastError(), Missing::IsNoEntry));
  }
  // Ownership is taken right after a successful read, so every later return frees the credential.
  CredentialPtr credential(raw);
  const DWORD size = credential->CredentialBlobSize;
  // An odd byte count cannot be UTF-16, so it is rejected before decoding.
  if (size % 2 != 0) return std::unexpected(vault_bad_encoding());
  std::wstring utf16(size / 2, L'\0');
  const unsigned char* bytes = credential->CredentialBlob;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    // Two bytes make one UTF-16 unit, low byte first; for example, 41 00 gives 0x0041.
    utf16[i] = static_cast<wchar_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  auto text = win32::to_utf8(utf16);
  // A blob whose UTF-16 does not convert to UTF-8 is reported as bad encoding.
  if (!text) return std::unexpected(vault_bad_encoding());
  return std::move(*text);
}

VaultResult<void> CredentialEntry::write_native(std::string_view text) const {
  auto target = wide(user_ + "." + service_);
  if (!target) return std::unexpected(std::move(target).error());
  auto user = wide(user_);
  if (!user) return std::unexpected(std::move(user).error());
  auto secret = win32::to_wide(text);
  if (!secret) return std::unexpected(vault_bad_encoding());
  std::string blob;
  blob.reserve(secret->size() * 2);
  for (const wchar_t unit : *secret) {
    // Each unit is stored low byte first, so 0x00E9 becomes E9 00, matching what get_secret
    // decodes.
    blob += static_cast<char>(unit & 0xFF);
    blob += static_cast<char>((unit >> 8) & 0xFF);
  }
  CREDENTIALW credential{};
  credential.Flags = 0;
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target->data();
  credential.Comment = const_cast<wchar_t*>(kComment);
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  // An empty secret is written as size 0 with no blob pointer.
  credential.CredentialBlob = blob.empty() ? nullptr : reinterpret_cast<LPBYTE>(blob.data());
  // The credential is kept beyond the current logon session.
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  credential.AttributeCount = 0;
  credential.Attributes = nullptr;
  credential.TargetAlias = nullptr;
  // The user name is stored as well as being part of the target name.
  credential.UserName = user->data();
  // A write that reports not-found is a store failure, not a missing entry.
  if (!::CredWriteW(&credential, 0)) return std::unexpected(store_error(::GetLastError(), Missing::IsFailure));
  return {};
}

VaultResult<void> CredentialEntry::delete_secret() const {
  auto target = wide(user_ + "." + service_);
  if (!target) return std::unexpected(std::move(target).error());
  if (!::CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) {
    // Deleting an entry that does not exist gives the no-entry error, as a read does.
    return std::unexpected(store_error(::GetLastError(), Missing::IsNoEntry));
  }
  return {};
}

}  // namespace korvi::platform::os
