/*
 * Reads, writes and deletes keyring items through libsecret's blocking calls. Each operation
 * connects, searches by the service and account attributes, and then works on what the search
 * returned; get and set unlock the item first if needed. Library failures become errors carrying
 * kErrCannotAccess, while an empty search is a normal result. References handed out by the library
 * are held by the small owning types below or released by hand.
 */
#include "desktop/src/state/secret_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::desktop::state {
namespace {

const SecretSchema* schema() {
  // Static storage keeps the returned pointer valid for the life of the process. The null name
  // ends the attribute list. Searching and storing must use this same schema, since its name takes
  // part in the match.
  static const SecretSchema kSchema = {
      "io.ostrel.desktop.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

Error cannot_access(std::string message) { return Error::FromSentinel(kErrCannotAccess, std::move(message)); }

// Takes ownership of `err` and frees it, so callers must not touch it afterwards. The message is
// copied out before the free; a null `err` gives "what: unknown error".
Error from_gerror(std::string_view what, GError* err) {
  std::string message(what);
  message += ": ";
  message += err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return cannot_access(std::move(message));
}

struct HashTableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

Attributes attributes(std::string_view service, std::string_view account) {
  // The table frees both keys and values with g_free, which is why even the literal keys are
  // duplicated. The values use g_strndup because a string_view need not end in a NUL.
  Attributes attrs(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attrs.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(attrs.get(), g_strdup("account"), g_strndup(account.data(), account.size()));
  return attrs;
}

struct ObjectDeleter {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
using Service = std::unique_ptr<SecretService, ObjectDeleter>;
using Item = std::unique_ptr<SecretItem, ObjectDeleter>;

// A cancellable that fires after `limit`, so that an unlock prompt nobody
// answers ends as refused instead of hanging the blocking pool.
class Deadline {
 public:
  // The watcher thread starts here and sleeps until the limit passes or the destructor asks it to
  // stop.
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watcher_ = std::jthread([this, limit](std::stop_token stop) {
      std::unique_lock lock(mu_);
      // The predicate is constantly false, so a spurious wake-up does not end the wait. The call
      // returns false both on timeout and on a stop request; the check below tells them apart and
      // cancels only on a real timeout.
      if (!cv_.wait_for(lock, stop, limit, [] { return false; })) {
        if (!stop.stop_requested()) g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    watcher_.request_stop();
    // The join must come before the unref, or the watcher could cancel an object that is already
    // freed.
    watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread watcher_;  // last: started once the rest exists
};

// Opens the session for transferring secrets while connecting, so a failure there is reported here
// and not at the first read.
Result<Service> connect() {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (svc == nullptr) return Fail(from_gerror("cannot connect to the Secret Service", err));
  return Service(svc);
}

// Every item with these attributes, locked or not.
Result<std::vector<Item>> search(SecretService* svc, std::string_view service, std::string_view account) {
  GError* err = nullptr;
  Attributes attrs = attributes(service, account);
  // SECRET_SEARCH_ALL asks for every match where the default is just one. Neither unlocking nor
  // loading of secrets is requested, so callers do both themselves.
  GList* found = secret_service_search_sync(svc, schema(), attrs.get(), SECRET_SEARCH_ALL, nullptr, &err);
  if (err != nullptr) return Fail(from_gerror("cannot search the keyring", err));
  std::vector<Item> items;
  // Each Item takes over the reference the list held, so afterwards only the list nodes are freed,
  // not their contents.
  for (GList* l = found; l != nullptr; l = l->next) items.emplace_back(static_cast<SecretItem*>(l->data));
  g_list_free(found);
  return items;
}

// Unlocks `item` when it is locked. A dismissed or timed-out unlock fails.
Status ensure_unlocked(SecretService* svc, SecretItem* item, std::chrono::milliseconds limit) {
  // An unlocked item returns before a watcher thread is started.
  if (!secret_item_get_locked(item)) return OkStatus();
  Deadline deadline(limit);
  // The list only borrows `item`; freeing it below releases the node and leaves the caller's
  // reference alone.
  GList* objects = g_list_append(nullptr, item);
  GList* unlocked = nullptr;
  GError* err = nullptr;
  const gint n = secret_service_unlock_sync(svc, objects, deadline.get(), &unlocked, &err);
  g_list_free(objects);
  // This list came with its own references, so its elements are released along with the nodes.
  g_list_free_full(unlocked, g_object_unref);
  if (err != nullptr) return Fail(from_gerror("cannot unlock the keyring item", err));
  // A dismissed prompt can end without a GError, so the count and the item's own lock state are
  // checked as well.
  if (n <= 0 || secret_item_get_locked(item)) {
    return Fail(cannot_access("the keyring item is locked and the unlock was dismissed"));
  }
  return OkStatus();
}

}  // namespace

Result<std::optional<std::string>> LibsecretStore::get(std::string_view service, std::string_view account) {
  auto svc = connect();
  if (!svc) return std::unexpected(svc.error());
  auto items = search(svc->get(), service, account);
  if (!items) return std::unexpected(items.error());
  // The keyring answered and had no match: success holding nullopt, which callers can tell from an
  // error.
  if (items->empty()) return std::optional<std::string>();
  // With several matches, the first one returned is used.
  SecretItem* item = items->front().get();
  if (Status unlocked = ensure_unlocked(svc->get(), item, options_.unlock_timeout); !unlocked) {
    return std::unexpected(unlocked.error());
  }
  GError* err = nullptr;
  // The search did not load the secret, so it is fetched now, after the unlock.
  if (!secret_item_load_secret_sync(item, nullptr, &err)) {
    return Fail(from_gerror("cannot read the keyring item", err));
  }
  SecretValue* value = secret_item_get_secret(item);
  if (value == nullptr) return Fail(cannot_access("the keyring item has no readable secret"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The copy goes by length, so NUL bytes inside the secret survive, and it is made before the
  // value is released.
  std::string text(bytes, length);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(text));
}

// Replaces the value of the first match, or stores a new item when there is none. A failed search
// returns early, so it is never taken for a missing item.
Status LibsecretStore::set(std::string_view service, std::string_view account, std::string_view value) {
  auto svc = connect();
  if (!svc) return std::unexpected(svc.error());
  auto items = search(svc->get(), service, account);
  if (!items) return std::unexpected(items.error());
  const std::string text(value);
  SecretValue* secret = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  GError* err = nullptr;
  gboolean ok;
  if (!items->empty()) {
    SecretItem* item = items->front().get();
    if (Status unlocked = ensure_unlocked(svc->get(), item, options_.unlock_timeout); !unlocked) {
      // `secret` is a plain counted pointer, so this early return has to release it itself.
      secret_value_unref(secret);
      return unlocked;
    }
    ok = secret_item_set_secret_sync(item, secret, nullptr, &err);
  } else {
    // Storing into a locked collection asks for it to be unlocked first.
    Deadline deadline(options_.unlock_timeout);
    // The new item carries the same two attributes that search looks for; the label is only for
    // display.
    Attributes attrs = attributes(service, account);
    const std::string label = "Ostrel I/O: " + std::string(account);
    ok = secret_service_store_sync(svc->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   secret, deadline.get(), &err);
  }
  secret_value_unref(secret);
  if (!ok) return Fail(from_gerror("cannot store the keyring item", err));
  return OkStatus();
}

// Deletes every match, not just the first. With no match the loop does not run and the result is
// success. The first failure ends the loop, leaving earlier deletions in place.
Status LibsecretStore::remove(std::string_view service, std::string_view account) {
  auto svc = connect();
  if (!svc) return std::unexpected(svc.error());
  auto items = search(svc->get(), service, account);
  if (!items) return std::unexpected(items.error());
  for (const Item& item : *items) {
    GError* err = nullptr;
    if (!secret_item_delete_sync(item.get(), nullptr, &err)) {
      return Fail(from_gerror("cannot delete the keyring item", err));
    }
  }
  return OkStatus();
}

}  // namespace ostrel::desktop::state
