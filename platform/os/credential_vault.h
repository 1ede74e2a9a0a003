// One entry of the system's native credential store, addressed by service and user: the
// Secret Service (through libsecret) on Linux, the Windows credential manager on Windows.
// Every call opens what it needs and releases it before it returns; a call that cannot
// reach the store fails within a bounded time instead of waiting for it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace korvi::platform::os {

enum class VaultFailure {
  NoEntry,  // nothing is stored under the service and user
  Other,
};

struct VaultError {
  VaultFailure kind = VaultFailure::Other;
  // Display text, e.g. "Platform secure storage failure: {}".
  std::string description;
};

template <class T>
using VaultResult = std::expected<T, VaultError>;

// The longest secret, in bytes of its UTF-16 form (1280 code units), on every platform.
inline constexpr std::size_t kMaxSecretUtf16Bytes = 2560;

class CredentialEntry {
 public:
  // Fails only for an empty service or user.
  [[nodiscard]] static VaultResult<CredentialEntry> open(std::string service, std::string user);

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

  // The stored secret as text: NoEntry when there is none, "Data is not UTF-8 encoded" when
  // it does not decode.
  [[nodiscard]] VaultResult<std::string> get_secret() const;
  // Stores exactly this text, replacing what was there. A text whose UTF-16 form is longer
  // than kMaxSecretUtf16Bytes, or that is not UTF-8, is refused and nothing changes.
  [[nodiscard]] VaultResult<void> set_secret(std::string_view text) const;
  // Deletes the entry: NoEntry when there was none.
  [[nodiscard]] VaultResult<void> delete_secret() const;

 private:
  CredentialEntry(std::string service, std::string user)
      : service_(std::move(service)), user_(std::move(user)) {}
  // The backend's write, after the checks every platform shares.
  [[nodiscard]] VaultResult<void> write_native(std::string_view text) const;

  std::string service_;
  std::string user_;
};

// The display texts the backends share.
[[nodiscard]] VaultError vault_store_failure(std::string_view store_text);
[[nodiscard]] VaultError vault_unreachable(std::string_view store_text);
[[nodiscard]] VaultError vault_no_entry();
[[nodiscard]] VaultError vault_bad_encoding();

}  // namespace korvi::platform::os
