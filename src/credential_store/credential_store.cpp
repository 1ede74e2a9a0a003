/*
 * Wraps the single credential-store entry; each operation opens it anew through keychain_entry. A
 * missing entry means no credential when loading and counts as success when clearing.
 * stored_credential feeds the server start, while the three command bodies turn the results into
 * JSON replies.
 */
#include "credential_store/credential_store.h"

namespace korvi {

namespace os = platform::os;

Result<os::CredentialEntry> keychain_entry() {
  auto entry = os::CredentialEntry::open(std::string(kCredentialService), std::string(kCredentialUser));
  if (!entry) return fail("无法定位 keychain 条目: " + entry.error().description);
  return std::move(*entry);
}

Result<std::optional<std::string>> keychain_load() {
  auto entry = keychain_entry();
  if (!entry) return fail(std::move(entry).error());
  auto secret = entry->get_secret();
  if (secret) return std::optional<std::string>(std::move(*secret));
  // Only a missing entry gives an empty answer; any other read failure is an error.
  if (secret.error().kind == os::VaultFailure::NoEntry) return std::optional<std::string>();
  return fail("读取 keychain 失败: " + secret.error().description);
}

Status keychain_store(std::string_view credential) {
  // The next server start receives the credential in its environment, where NUL ends a text:
  // such a credential would come back cut short.
  if (credential.find('\0') != std::string_view::npos) {
    return fail("写入 keychain 失败: Credential holds U+0000, which the server's environment cannot carry");
  }
  // The NUL check comes before the entry is opened, so a refused text never touches the store.
  auto entry = keychain_entry();
  if (!entry) return fail(std::move(entry).error());
  auto written = entry->set_secret(credential);
  if (!written) return fail("写入 keychain 失败: " + written.error().description);
  return {};
}

Status keychain_clear() {
  auto entry = keychain_entry();
  if (!entry) return fail(std::move(entry).error());
  auto deleted = entry->delete_secret();
  // Clearing an absent entry succeeds, so repeating a clear is harmless.
  if (!deleted && deleted.error().kind != os::VaultFailure::NoEntry) {
    return fail("清除 keychain 失败: " + deleted.error().description);
  }
  return {};
}

std::optional<std::string> stored_credential() {
  auto loaded = keychain_load();
  // Any failure, not only a missing entry, gives none, and the server then starts without a
  // credential.
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

Result<platform::Json> load_credential() {
  auto loaded = keychain_load();
  if (!loaded) return fail(std::move(loaded).error());
  // No stored credential replies JSON null; otherwise the reply is the stored text as a JSON
  // string.
  if (!*loaded) return platform::Json(nullptr);
  return platform::Json(std::move(**loaded));
}

Result<platform::Json> store_credential(std::string_view credential) {
  KORVI_TRY(keychain_store(credential));
  return platform::Json(nullptr);
}

Result<platform::Json> clear_credential() {
  KORVI_TRY(keychain_clear());
  return platform::Json(nullptr);
}

}  // namespace korvi
