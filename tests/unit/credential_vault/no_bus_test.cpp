#include "platform/os/credential_vault.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace korvi::platform::os {
namespace {

constexpr std::string_view kUnreachable = "Couldn't access platform secure storage: ";

// A session bus address that leads nowhere: the store cannot be reached at all. Set before
// the first call of this process, so no earlier connection is reused.
TEST(CredentialVaultWithoutBus, EveryCallFailsAtOnceAsUnreachable) {
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvi-test-bus", 1), 0);
  auto entry = CredentialEntry::open("korvi-desktop", "desktop-credential");
  ASSERT_TRUE(entry);
  const auto start = std::chrono::steady_clock::now();
  const auto expect_unreachable = [](const auto& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, VaultFailure::Other);
    EXPECT_TRUE(result.error().description.starts_with(kUnreachable)) << result.error().description;
    EXPECT_GT(result.error().description.size(), kUnreachable.size());
  };
  expect_unreachable(entry->get_secret());
  expect_unreachable(entry->set_secret("x"));
  expect_unreachable(entry->delete_secret());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace korvi::platform::os
