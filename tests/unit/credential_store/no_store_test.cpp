#include <gtest/gtest.h>

#include <cstdlib>

#include "credential_store/credential_store.h"

namespace korvi {
namespace {

// No store can be reached: the session bus address leads nowhere. Set before the first call
// of this process, so that no earlier connection is reused.
TEST(CredentialStoreWithoutStore, CommandsFailWithTheStoreTextAndTheStartGetsNone) {
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvi-test-bus", 1), 0);
  const std::string reason = "Couldn't access platform secure storage: ";
  const struct {
    Result<nlohmann::json> reply;
    std::string prefix;
  } cases[] = {
      {load_credential(), "读取 keychain 失败: " + reason},
      {store_credential("x"), "写入 keychain 失败: " + reason},
      {clear_credential(), "清除 keychain 失败: " + reason},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.reply);
    EXPECT_TRUE(c.reply.error().starts_with(c.prefix)) << c.reply.error();
  }
  EXPECT_EQ(stored_credential(), std::nullopt);
}

}  // namespace
}  // namespace korvi
