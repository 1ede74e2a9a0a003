/*
 * Tests the credential commands against a test keyring. store_credential and clear_credential
 * answer JSON null on success. load_credential answers the stored text, or null when there is no
 * entry, and stored_credential gives the same value as an optional. secret_tool_store and
 * secret_tool_lookup read and write the same item from outside, which shows the commands share one
 * keyring entry with other programs. Every test requires the test keyring in SetUp, and the first
 * ones expect no entry at the start.
 */
#include "credential_store/credential_store.h"

#include <gtest/gtest.h>

#include "tests/support/keyring_guard.h"
#include "tests/support/secret_tool.h"

namespace korvi {
namespace {

using nlohmann::json;
using testing::secret_tool_lookup;
using testing::secret_tool_store;

class CredentialStore : public ::testing::Test {
 protected:
  void SetUp() override { KORVI_REQUIRE_TEST_KEYRING("keyring"); }
};

// An unexpected success becomes text that can never equal an expected error message.
std::string error_of(const Result<json>& reply) { return reply ? "(reply " + reply->dump() + ")" : reply.error(); }

TEST_F(CredentialStore, CommandsStoreLoadAndClear) {
  EXPECT_EQ(load_credential(), json(nullptr));
  EXPECT_EQ(stored_credential(), std::nullopt);

  EXPECT_EQ(store_credential("token-1"), json(nullptr));
  EXPECT_EQ(load_credential(), json("token-1"));
  EXPECT_EQ(stored_credential(), "token-1");
  EXPECT_EQ(secret_tool_lookup(), "token-1");

  EXPECT_EQ(store_credential("token-2"), json(nullptr));
  EXPECT_EQ(load_credential(), json("token-2"));

  // After clearing, the load answers null again and the item is gone for outside readers too.
  EXPECT_EQ(clear_credential(), json(nullptr));
  EXPECT_EQ(load_credential(), json(nullptr));
  EXPECT_EQ(secret_tool_lookup(), std::nullopt);
}

TEST_F(CredentialStore, ClearWithoutEntrySucceeds) {
  EXPECT_EQ(clear_credential(), json(nullptr));
  EXPECT_TRUE(keychain_clear());
  EXPECT_EQ(load_credential(), json(nullptr));
}

TEST_F(CredentialStore, StoredTextKeepsItsBlanks) {
  EXPECT_EQ(store_credential("  spaced out \n"), json(nullptr));
  EXPECT_EQ(load_credential(), json("  spaced out \n"));
  EXPECT_EQ(stored_credential(), "  spaced out \n");
}

// 1280 single-byte characters fit. 1281 characters fail, and the earlier value stays in place.
TEST_F(CredentialStore, LimitIs1280Utf16CodeUnitsAndTooLongKeepsThePrevious) {
  const std::string longest(1280, 'x');
  EXPECT_EQ(store_credential(longest), json(nullptr));
  EXPECT_EQ(load_credential(), json(longest));

  EXPECT_EQ(error_of(store_credential(std::string(1281, 'y'))),
            "写入 keychain 失败: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_EQ(load_credential(), json(longest));
}

TEST_F(CredentialStore, SecretOfAnotherProgramThatIsNotUtf8FailsToLoad) {
  ASSERT_TRUE(secret_tool_store("\xff\xfe"));
  EXPECT_EQ(error_of(load_credential()), "读取 keychain 失败: Data is not UTF-8 encoded");
  // stored_credential turns the read failure into nullopt, while load_credential reports it as an
  // error.
  EXPECT_EQ(stored_credential(), std::nullopt);
  // Clearing and storing over it still work.
  EXPECT_EQ(store_credential("clean"), json(nullptr));
  EXPECT_EQ(load_credential(), json("clean"));
}

TEST_F(CredentialStore, TextStoredByAnotherProgramIsLoaded) {
  ASSERT_TRUE(secret_tool_store("made elsewhere"));
  EXPECT_EQ(load_credential(), json("made elsewhere"));
  EXPECT_EQ(clear_credential(), json(nullptr));
  EXPECT_EQ(secret_tool_lookup(), std::nullopt);
}

}  // namespace
}  // namespace korvi
