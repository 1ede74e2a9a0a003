/*
 * Tests CredentialEntry against a test keyring. open rejects empty arguments, and set_secret
 * creates or replaces a single item. get_secret reads the item back, and delete_secret removes it;
 * a missing item is reported as VaultFailure::NoEntry. The secret_tool helpers touch the same item
 * from outside, which shows the entry is shared with other programs. Further tests cover invalid
 * UTF-8 on read and on write, a length limit counted in UTF-16 code units, and use of one entry
 * from four threads at once.
 */
#include "platform/os/credential_vault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/keyring_guard.h"
#include "tests/support/secret_tool.h"

namespace korvi::platform::os {
namespace {

using korvi::testing::secret_tool_item_count;
using korvi::testing::secret_tool_lookup;
using korvi::testing::secret_tool_store;

template <class T>
std::optional<VaultFailure> failure_of(const VaultResult<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

class CredentialVault : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVI_REQUIRE_TEST_KEYRING("keyring");
    auto opened = CredentialEntry::open("korvi-desktop", "desktop-credential");
    ASSERT_TRUE(opened) << opened.error().description;
    // entry_ is an optional so that it can be filled from open's result after the fixture is
    // constructed.
    entry_ = std::move(*opened);
  }
  std::optional<CredentialEntry> entry_;
};

TEST_F(CredentialVault, StoresReadsAndDeletesTheEntry) {
  // The first read reports NoEntry because no item exists yet.
  EXPECT_EQ(failure_of(entry_->get_secret()), VaultFailure::NoEntry);

  ASSERT_TRUE(entry_->set_secret("  first secret  "));
  EXPECT_EQ(entry_->get_secret().value_or("?"), "  first secret  ");
  ASSERT_TRUE(entry_->set_secret("second 密钥"));
  EXPECT_EQ(entry_->get_secret().value_or("?"), "second 密钥");
  // Two writes still leave one item, so set_secret replaces the value rather than adding another.
  EXPECT_EQ(secret_tool_item_count(), 1);

  ASSERT_TRUE(entry_->delete_secret());
  EXPECT_EQ(failure_of(entry_->get_secret()), VaultFailure::NoEntry);
  // Deleting again finds nothing and reports NoEntry instead of succeeding.
  EXPECT_EQ(failure_of(entry_->delete_secret()), VaultFailure::NoEntry);
}

TEST_F(CredentialVault, OtherProgramsSeeTheSameEntry) {
  ASSERT_TRUE(entry_->set_secret("shared"));
  EXPECT_EQ(secret_tool_lookup(), "shared");

  ASSERT_TRUE(entry_->delete_secret());
  ASSERT_TRUE(secret_tool_store("from elsewhere"));
  EXPECT_EQ(entry_->get_secret().value_or("?"), "from elsewhere");
  // Writing updates that item instead of adding a second one beside it.
  ASSERT_TRUE(entry_->set_secret("replaced"));
  EXPECT_EQ(secret_tool_item_count(), 1);
  EXPECT_EQ(secret_tool_lookup(), "replaced");
}

TEST_F(CredentialVault, SecretThatIsNotUtf8IsABadEncodingFailure) {
  ASSERT_TRUE(secret_tool_store("ab\xff\xfe"));
  auto read = entry_->get_secret();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, VaultFailure::Other);
  EXPECT_EQ(read.error().description, "Data is not UTF-8 encoded");
  // The entry is still there to be replaced or deleted.
  ASSERT_TRUE(entry_->set_secret("fine"));
  EXPECT_EQ(entry_->get_secret().value_or("?"), "fine");
}

TEST_F(CredentialVault, LengthLimitCountsUtf16CodeUnits) {
  const std::string too_long_text =
      "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  struct Case {
    std::string text;
    bool fits;
  };
  std::string emoji;  // U+1F511, two UTF-16 code units each
  // 640 copies of this four-byte character make 2560 UTF-8 bytes but only 1280 UTF-16 code units,
  // so they fit exactly. One more "a" brings the count to 1281, which is refused.
  for (int i = 0; i < 640; ++i) emoji += "\xF0\x9F\x94\x91";
  const std::vector<Case> cases = {
      {std::string(1280, 'a'), true},
      {std::string(1281, 'a'), false},
      {emoji, true},
      {emoji + "a", false},
  };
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
      // A refused write leaves the previous value in place.
      EXPECT_EQ(entry_->get_secret().value_or("?"), "previous");
    }
  }
}

TEST_F(CredentialVault, TextThatIsNotUtf8IsRefused) {
  auto written = entry_->set_secret("\xC3\x28");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().description, "Data is not UTF-8 encoded");
  // Bad text is refused before anything is written, so no entry exists afterward.
  EXPECT_EQ(failure_of(entry_->get_secret()), VaultFailure::NoEntry);
}

TEST_F(CredentialVault, ConcurrentCallsFromSeveralThreadsAllComplete) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string mine = "thread " + std::to_string(t);
        if (!entry_->set_secret(mine)) ++failures;
        auto read = entry_->get_secret();
        // Writes from different threads interleave, so a read may return another thread's value;
        // only the shared prefix is checked.
        if (!read || !read->starts_with("thread ")) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // However the calls interleave, they still end with a single item.
  EXPECT_EQ(secret_tool_item_count(), 1);
}

TEST(CredentialEntryOpen, EmptyServiceOrUserIsRefused) {
  EXPECT_FALSE(CredentialEntry::open("", "user"));
  EXPECT_FALSE(CredentialEntry::open("service", ""));
}

}  // namespace
}  // namespace korvi::platform::os
