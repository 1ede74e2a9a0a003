// The shell's one credential of the local web application, kept in the system's credential
// store under service "korvi-desktop" and user "desktop-credential", and the page commands
// that read, write and clear it. Every operation opens the entry anew and holds no copy of
// the credential afterwards; each failure is one text, ready to be a command's reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/json/json.h"
#include "platform/os/credential_vault.h"

namespace korvi {

inline constexpr std::string_view kCredentialService = "korvi-desktop";
inline constexpr std::string_view kCredentialUser = "desktop-credential";

// The entry, opened: "无法定位 keychain 条目: {}" when it cannot be.
[[nodiscard]] Result<platform::os::CredentialEntry> keychain_entry();

// The stored text, none when there is no entry; else "读取 keychain 失败: {}".
[[nodiscard]] Result<std::optional<std::string>> keychain_load();

// Stores exactly this text (no trimming), replacing what was there; else
// "写入 keychain 失败: {}", and the entry stays as it was. A text holding NUL is refused.
[[nodiscard]] Status keychain_store(std::string_view credential);

// Deletes the entry; a missing entry counts as success. Else "清除 keychain 失败: {}".
[[nodiscard]] Status keychain_clear();

// The stored text for the server's start, none when there is none or it cannot be read.
[[nodiscard]] std::optional<std::string> stored_credential();

// Bodies of the page commands. Replies: the text or null; null; null.
[[nodiscard]] Result<platform::Json> load_credential();
[[nodiscard]] Result<platform::Json> store_credential(std::string_view credential);
[[nodiscard]] Result<platform::Json> clear_credential();

}  // namespace korvi
