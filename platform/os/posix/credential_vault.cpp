// The Secret Service backend: one item with the attributes "service" and "username", found
// in any collection and created in the default one. Items another program made with the
// same two attributes count as the entry too, so that both see one credential.
#include "platform/os/credential_vault.h"

#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/os/text.h"

namespace korvi::platform::os {
namespace {

using namespace std::chrono_literals;

// Reaching the store (bus, service activation, session) is quick when it works at all.
constexpr auto kReachTimeout = 10s;
// An operation may have to unlock a collection, which can mean a prompt that a person
// answers; still it never waits forever.
constexpr auto kOperationTimeout = 120s;

constexpr const char* kLabel = "korvi desktop credential";

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CancellablePtr = std::unique_ptr<GCancellable, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// Only the two attributes are matched, not the schema's name, so that items that other
// programs stored under them (secret-tool, for one) are found as well.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

// Cancels the calls given its cancellable once the time is up, unless they ended before.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), cancellable_(g_cancellable_new()) {
    try {
      thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
      // Without a thread the calls run unbounded, which is still better than none at all.
    }
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  GCancellable* cancellable() const { return cancellable_.get(); }

  // The store's own error text, or the time-out when that is what ended the call.
  std::string describe(const ErrorPtr& error) const {
    if (fired_) {
      return "the Secret Service did not answer within " + std::to_string(limit_.count()) + " seconds";
    }
    return error ? error->message : "unknown error";
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_for(lock, limit_, [this] { return done_; })) {
      fired_ = true;
      g_cancellable_cancel(cancellable_.get());
    }
  }

  std::chrono::seconds limit_;
  CancellablePtr cancellable_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

VaultResult<ServicePtr> reach_store() {
  Watchdog watchdog(kReachTimeout);
  GError* raw = nullptr;
  ServicePtr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                              watchdog.cancellable(), &raw));
  ErrorPtr error(raw);
  if (!service) return std::unexpected(vault_unreachable(watchdog.describe(error)));
  return service;
}

// The store and every item of the entry in it, unlocked where the store allows it.
struct Found {
  ServicePtr service;
  AttributesPtr attributes;
  ItemListPtr items;
};

VaultResult<Found> find_entry(const std::string& service_name, const std::string& user,
                              const Watchdog& watchdog, SecretSearchFlags extra) {
  auto service = reach_store();
  if (!service) return std::unexpected(std::move(service).error());
  AttributesPtr attributes(secret_attributes_build(schema(), "service", service_name.c_str(), "username",
                                                   user.c_str(), nullptr));
  GError* raw = nullptr;
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra);
  ItemListPtr items(secret_service_search_sync(service->get(), schema(), attributes.get(), flags,
                                               watchdog.cancellable(), &raw));
  ErrorPtr error(raw);
  if (error) return std::unexpected(vault_store_failure(watchdog.describe(error)));
  return Found{std::move(*service), std::move(attributes), std::move(items)};
}

SecretItem* first_item(const Found& found) { return static_cast<SecretItem*>(found.items->data); }

VaultResult<void> fail_with(const Watchdog& watchdog, GError* raw) {
  ErrorPtr error(raw);
  return std::unexpected(vault_store_failure(watchdog.describe(error)));
}

}  // namespace

VaultResult<std::string> CredentialEntry::get_secret() const {
  Watchdog watchdog(kOperationTimeout);
  auto found = find_entry(service_, user_, watchdog, SECRET_SEARCH_LOAD_SECRETS);
  if (!found) return std::unexpected(std::move(found).error());
  if (!found->items) return std::unexpected(vault_no_entry());
  SecretItem* item = first_item(*found);
  ValuePtr value(secret_item_get_secret(item));
  if (!value) {
    const std::string why = secret_item_get_locked(item) ? "the entry is locked" : "the secret could not be read";
    return std::unexpected(vault_store_failure(why));
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string text(bytes, length);
  if (!is_valid_utf8(text)) return std::unexpected(vault_bad_encoding());
  return text;
}

VaultResult<void> CredentialEntry::write_native(std::string_view text) const {
  Watchdog watchdog(kOperationTimeout);
  auto found = find_entry(service_, user_, watchdog, SECRET_SEARCH_NONE);
  if (!found) return std::unexpected(std::move(found).error());
  ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  GError* raw = nullptr;
  // An existing item keeps its place and gets the new secret; otherwise the default
  // collection gets a new one.
  const bool written =
      found->items ? secret_item_set_secret_sync(first_item(*found), value.get(), watchdog.cancellable(), &raw)
                   : secret_service_store_sync(found->service.get(), schema(), found->attributes.get(),
                                               SECRET_COLLECTION_DEFAULT, kLabel, value.get(),
                                               watchdog.cancellable(), &raw);
  if (!written) return fail_with(watchdog, raw);
  return {};
}

VaultResult<void> CredentialEntry::delete_secret() const {
  Watchdog watchdog(kOperationTimeout);
  auto found = find_entry(service_, user_, watchdog, SECRET_SEARCH_NONE);
  if (!found) return std::unexpected(std::move(found).error());
  if (!found->items) return std::unexpected(vault_no_entry());
  for (GList* node = found->items.get(); node != nullptr; node = node->next) {
    GError* raw = nullptr;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), watchdog.cancellable(), &raw)) {
      return fail_with(watchdog, raw);
    }
  }
  return {};
}

}  // namespace korvi::platform::os
