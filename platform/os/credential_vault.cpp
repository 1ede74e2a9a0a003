/*
 * Holds the checks and error texts that the credential backends share. open refuses an empty
 * service or user. set_secret refuses text that is not UTF-8, or whose UTF-16 form exceeds the
 * byte limit, before write_native is reached.
 */
#include "platform/os/credential_vault.h"

#include "platform/os/text.h"

namespace korvi::platform::os {
namespace {

// Code units of the UTF-16 form of valid UTF-8 text: one per character, two for a character
// beyond the Basic Multilingual Plane (a four-byte sequence).
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Each byte that is not a continuation byte (10xxxxxx) counts once, and a lead byte of 0xF0 or
    // above counts again. Example: "é😀" is C3 A9 F0 9F 98 80, which gives 1 + 2 = 3 units.
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units;
}

}  // namespace

VaultError vault_store_failure(std::string_view store_text) {
  return {VaultFailure::Other, "Platform secure storage failure: " + std::string(store_text)};
}

VaultError vault_unreachable(std::string_view store_text) {
  return {VaultFailure::Other, "Couldn't access platform secure storage: " + std::string(store_text)};
}

VaultError vault_no_entry() {
  return {VaultFailure::NoEntry, "No matching entry found in secure storage"};
}

VaultError vault_bad_encoding() { return {VaultFailure::Other, "Data is not UTF-8 encoded"}; }

VaultResult<CredentialEntry> CredentialEntry::open(std::string service, std::string user) {
  if (service.empty() || user.empty()) {
    return std::unexpected(VaultError{VaultFailure::Other, "Service and user must not be empty"});
  }
  return CredentialEntry(std::move(service), std::move(user));
}

VaultResult<void> CredentialEntry::set_secret(std::string_view text) const {
  if (!is_valid_utf8(text)) return std::unexpected(vault_bad_encoding());
  // Doubling the units gives the UTF-16 byte count, so 1280 units pass and 1281 are refused.
  if (utf16_units(text) * 2 > kMaxSecretUtf16Bytes) {
    return std::unexpected(VaultError{
        VaultFailure::Other, "Attribute 'password encoded as UTF-16' is longer than platform limit of " +
                                 std::to_string(kMaxSecretUtf16Bytes) + " chars"});
  }
  return write_native(text);
}

}  // namespace korvi::platform::os
