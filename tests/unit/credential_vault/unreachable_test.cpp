// Runs on a private session bus without a Secret Service (with-keyring --bus-only).
#include "platform/os/credential_vault.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/keyring_guard.h"

namespace korvi::platform::os {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Prefix shared by every unreachable-store description, and the text after it names the cause.
constexpr std::string_view kUnreachable = "Couldn't access platform secure storage: ";

// Opens a fresh entry on each call and dereferences the result unchecked, so open must succeed.
CredentialEntry entry() { return *CredentialEntry::open("korvi-desktop", "desktop-credential"); }

// A success becomes a marker that no expected description matches.
template <class T>
std::string description_of(const VaultResult<T>& result) {
  return result ? "(success)" : result.error().description;
}

TEST(CredentialVaultUnreachable, BusWithoutSecretServiceFailsAtOnce) {
  KORVI_REQUIRE_TEST_KEYRING("bus-only");
  const auto start = Clock::now();
  // Each of the three operations opens its own entry. Each must fail with the unreachable prefix
  // and name org.freedesktop.secrets.
  for (const std::string& description :
       {description_of(entry().get_secret()), description_of(entry().set_secret("x")),
        description_of(entry().delete_secret())}) {
    EXPECT_TRUE(description.starts_with(kUnreachable)) << description;
    EXPECT_NE(description.find("org.freedesktop.secrets"), std::string::npos) << description;
  }
  EXPECT_LT(Clock::now() - start, 5s);
}

// Drops every method call sent to it, as a hung Secret Service would.
GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  // Only incoming method calls are dropped. Replies, signals and outgoing messages still pass,
  // which lets this connection request its bus name. The filter owns the message it receives, so a
  // dropped one is released here.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

TEST(CredentialVaultUnreachable, SilentSecretServiceIsGivenUpAfterTheReachTimeOut) {
  KORVI_REQUIRE_TEST_KEYRING("bus-only");
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(address, nullptr);
  // A second connection takes the Secret Service name, but its filter swallows every call. The
  // vault's request therefore never gets a reply and has to time out.
  GDBusConnection* silent = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  ASSERT_NE(silent, nullptr) << error->message;
  g_dbus_connection_add_filter(silent, swallow_calls, nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      silent, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &error);
  ASSERT_NE(owned, nullptr) << error->message;
  g_variant_unref(owned);

  const auto start = Clock::now();
  const std::string description = description_of(entry().get_secret());
  const auto waited = Clock::now() - start;
  EXPECT_EQ(description, std::string(kUnreachable) + "the Secret Service did not answer within 10 seconds");
  // The bounds surround the ten-second limit named in the description: at least 9 s waited, and
  // under 20 s.
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 20s);
  g_object_unref(silent);
}

}  // namespace
}  // namespace korvi::platform::os
