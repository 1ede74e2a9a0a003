/*
 * Exercises CredentialEntry against the real Windows credential store, and also reads and writes
 * the stored credential directly through the Cred functions to check what other programs see. Each
 * test starts and ends with the generic credential under kTarget deleted, so NoEntry is the
 * starting state. The tests cover a round trip of secrets, the exact stored fields and blob bytes,
 * blobs that are not valid UTF-16, a length limit counted in UTF-16 code units, and refusal of
 * text that is not UTF-8.
 */
#include "platform/os/credential_vault.h"

#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvi::platform::os {
namespace {

// The target that the entry opened in SetUp maps to: the user name, a dot, then the service, as
// the field checks further down confirm.
constexpr const wchar_t* kTarget = L"desktop-credential.korvi-desktop";

// Reduces a result to its failure kind, or nullopt on success, so a single EXPECT_EQ can check
// either outcome.
template <class T>
std::optional<VaultFailure> failure_of(const VaultResult<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

// Writes a credential under our target as another program might, with any bytes.
bool write_raw(std::vector<unsigned char> blob) {
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = const_cast<wchar_t*>(kTarget);
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = blob.data();
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // The entry still finds this credential although the user name differs: the bad-encoding test
  // gets a decoding failure from it rather than NoEntry.
  credential.UserName = const_cast<wchar_t*>(L"someone else");
  return ::CredWriteW(&credential, 0) != 0;
}

class CredentialVault : public ::testing::Test {
 protected:
  // Deletes any credential left by an earlier run before opening, so each test begins with no
  // entry; opening alone does not create one, as the first read's NoEntry shows.
  void SetUp() override {
    ::CredDeleteW(kTarget, CRED_TYPE_GENERIC, 0);
    auto opened = CredentialEntry::open("korvi-desktop", "desktop-credential");
    ASSERT_TRUE(opened) << opened.error().description;
    entry_ = std::move(*opened);
  }
  void TearDown() override { ::CredDeleteW(kTarget, CRED_TYPE_GENERIC, 0); }
  // Held in an optional because it is made only in SetUp; a failed open stops the test there.
  std::optional<CredentialEntry> entry_;
};

TEST_F(CredentialVault, StoresReadsAndDeletesTheEntry) {
  auto none = entry_->get_secret();
  EXPECT_EQ(failure_of(none), VaultFailure::NoEntry);
  EXPECT_EQ(none.error().description, "No matching entry found in secure storage");

  // Each pass overwrites the previous secret. Surrounding spaces are kept, and the empty string
  // reads back as an empty secret rather than as NoEntry.
  for (const std::string text : {"  first secret  ", "second \xE5\xAF\x86\xE9\x92\xA5 \xF0\x9F\x94\x91", ""}) {
    auto written = entry_->set_secret(text);
    ASSERT_TRUE(written) << written.error().description;
    auto read = entry_->get_secret();
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(*read, text);
  }

  ASSERT_TRUE(entry_->delete_secret());
  EXPECT_EQ(failure_of(entry_->get_secret()), VaultFailure::NoEntry);
  // Deleting an entry that is already gone fails with NoEntry rather than succeeding.
  EXPECT_EQ(failure_of(entry_->delete_secret()), VaultFailure::NoEntry);
}

TEST_F(CredentialVault, StoredCredentialHasTheFieldsOtherProgramsRead) {
  // U+5BC6 U+94A5 U+1F511: the last as a surrogate pair.
  ASSERT_TRUE(entry_->set_secret("\xE5\xAF\x86\xE9\x92\xA5\xF0\x9F\x94\x91"));
  CREDENTIALW* raw = nullptr;
  ASSERT_TRUE(::CredReadW(kTarget, CRED_TYPE_GENERIC, 0, &raw)) << ::GetLastError();
  const CREDENTIALW& stored = *raw;
  // Type and Persist are compared as plain numbers, pinning the values that any other reader of
  // the store would see.
  EXPECT_EQ(stored.Type, 1u);
  EXPECT_EQ(std::wstring(stored.TargetName), kTarget);
  EXPECT_EQ(std::wstring(stored.UserName), L"desktop-credential");
  EXPECT_EQ(stored.Persist, 3u);
  EXPECT_EQ(stored.Flags, 0u);
  EXPECT_EQ(stored.AttributeCount, 0u);
  EXPECT_TRUE(stored.TargetAlias == nullptr || *stored.TargetAlias == L'\0');
  const std::vector<unsigned char> blob(stored.CredentialBlob, stored.CredentialBlob + stored.CredentialBlobSize);
  // The blob holds the secret's UTF-16 code units, low byte first, with no terminating zero: four
  // code units give these eight bytes.
  EXPECT_EQ(blob, (std::vector<unsigned char>{0xC6, 0x5B, 0xA5, 0x94, 0x3D, 0xD8, 0x11, 0xDD}));
  ::CredFree(raw);
}

TEST_F(CredentialVault, SecretThatIsNotUtf16IsABadEncodingFailure) {
  const std::vector<std::vector<unsigned char>> blobs = {
      {'a', 0, 'b'},              // odd length
      {'a', 0, 0x00, 0xD8},       // high surrogate at the end
      {0x00, 0xDC, 'a', 0},       // low surrogate first
      {0x3D, 0xD8, 0x3D, 0xD8},   // two high surrogates
  };
  for (const auto& blob : blobs) {
    ASSERT_TRUE(write_raw(blob)) << ::GetLastError();
    auto read = entry_->get_secret();
    // Each malformed blob fails as Other, with the same message that a write of non-UTF-8 text
    // gets.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, VaultFailure::Other);
    EXPECT_EQ(read.error().description, "Data is not UTF-8 encoded");
  }
  // The entry is still there to be replaced or deleted.
  ASSERT_TRUE(entry_->set_secret("fine"));
  EXPECT_EQ(entry_->get_secret().value_or("?"), "fine");
  // Writing a bad blob again shows that deletion does not need to decode the stored secret.
  ASSERT_TRUE(write_raw({'a', 0, 'b'}));
  EXPECT_TRUE(entry_->delete_secret());
}

TEST_F(CredentialVault, LengthLimitCountsUtf16CodeUnits) {
  const std::string too_long_text =
      "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  struct Case {
    std::string text;
    bool fits;
  };
  std::string emoji;  // U+1F511, two UTF-16 code units each
  for (int i = 0; i < 640; ++i) emoji += "\xF0\x9F\x94\x91";
  // These cases pin the limit at 1280 UTF-16 code units. 1280 letters fit and 1281 do not. The 640
  // keys take two units each, so they fit even though they are 2560 UTF-8 bytes, and one more
  // letter tips them over.
  const std::vector<Case> cases = {
      {std::string(1280, 'a'), true},
      {std::string(1281, 'a'), false},
      {emoji, true},
      {emoji + "a", false},
  };
  // Each refused write must leave this earlier secret readable, and each accepted write is reset
  // back to it.
  ASSERT_TRUE(entry_->set_secret("previous"));
  for (const auto& c : cases) {
    auto written = entry_->set_secret(c.text);
    if (c.fits) {
      ASSERT_TRUE(written) << written.error().description;
      EXPECT_EQ(entry_->get_secret().value_or("?"), c.text);
      ASSERT_TRUE(entry_->set_secret("previous"));
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().description, too_long_text);
      EXPECT_EQ(entry_->get_secret().value_or("?"), "previous");
    }
  }
}

TEST_F(CredentialVault, TextThatIsNotUtf8IsRefused) {
  auto written = entry_->set_secret("\xC3\x28");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().description, "Data is not UTF-8 encoded");
  // A refused write leaves nothing behind, not even an empty entry.
  EXPECT_EQ(failure_of(entry_->get_secret()), VaultFailure::NoEntry);
}

}  // namespace
}  // namespace korvi::platform::os
