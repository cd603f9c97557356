/*
 * Plays the desktop panel's part of the status notifier protocol on the session bus, so that tests
 * can see a tray item register, read its properties and menu, and click entries. The constructor
 * starts a thread running Impl::serve, which connects, exports the watcher object, claims its bus
 * name and reports the outcome before it enters the main loop. The D-Bus handlers run on that
 * thread and append to items under mu; the test's thread waits on changed and reads copies.
 * Property, menu and click requests go out from the caller's thread over the same connection, and
 * the destructor ends the loop and joins before releasing anything.
 */
#include "testing/status_notifier_watcher.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gio/gio.h>

namespace ostrel::testing {
namespace {

// GDBus checks incoming calls against this description and rejects unknown members and wrong
// argument types, so the handlers below can unpack their arguments unchecked. A method or property
// added here needs a branch there.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Limits each blocking call, so an item that does not answer produces a null reply after 20
// seconds instead of a hang.
constexpr int kCallTimeoutMs = 20000;

}  // namespace

struct FakeStatusNotifierWatcher::Impl {
  // A private context keeps the watcher's dispatching on its own thread, independent of the main
  // loop the test may or may not be running.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  // Written by serve before it sets started under mu; the constructor waits for that, so later
  // reads from the test's thread need no lock.
  GDBusConnection* bus = nullptr;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool started = false;  // guarded by mu
  bool owned = false;    // guarded by mu
  std::vector<Item> items;  // guarded by mu

  void serve();

  // Blocks the calling thread. An item whose handlers run on that same thread's main context
  // cannot answer meanwhile, and the call times out. The caller owns the returned reply; any
  // failure gives null and its error text is dropped.
  GVariant* call(const Item& item, const char* interface, const char* method, GVariant* args,
                 const GVariantType* reply) const {
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(bus, item.bus_name.c_str(), item.path.c_str(), interface, method,
                                                   args, reply, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    return result;
  }
};

namespace {

void on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<FakeStatusNotifierWatcher::Impl*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" borrows the string from `params`, so it is not freed here; the item below keeps its own
    // copy.
    g_variant_get(params, "(&s)", &service);
    // An item names either its object path (on the caller's connection) or
    // a bus name (at the standard path).
    FakeStatusNotifierWatcher::Item item;
    // "/org/x/Item" sent by ":1.7" becomes {":1.7", "/org/x/Item"}, while "org.x.Item-1" becomes
    // {"org.x.Item-1", "/StatusNotifierItem"}.
    if (service != nullptr && service[0] == '/') {
      item = {sender, service};
    } else {
      item = {service != nullptr ? service : sender, "/StatusNotifierItem"};
    }
    {
      std::lock_guard lock(impl->mu);
      impl->items.push_back(item);
    }
    impl->changed.notify_all();
    // Bus name and path joined, such as ":1.7/org/x/Item"; on_property lists items in the same
    // form.
    const std::string id = item.bus_name + item.path;
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", id.c_str()), nullptr);
  }
  // RegisterStatusNotifierHost also ends up here and is accepted without being recorded. Without
  // this empty reply the caller would wait until its own timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer data) {
  auto* impl = static_cast<FakeStatusNotifierWatcher::Impl*>(data);
  // Claims that a host is present although none has to register, so an item that looks for one
  // finds a panel.
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The one property left is RegisteredStatusNotifierItems. Giving the builder its type up front
  // makes an empty list a valid empty array.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  std::lock_guard lock(impl->mu);
  for (const auto& item : impl->items) {
    const std::string id = item.bus_name + item.path;
    g_variant_builder_add(&builder, "s", id.c_str());
  }
  return g_variant_builder_end(&builder);
}

// The null entry is the property setter, not needed because the properties are all read-only.
const GDBusInterfaceVTable kVTable = {on_method, on_property, nullptr, {}};

}  // namespace

void FakeStatusNotifierWatcher::Impl::serve() {
  // Must precede the object's registration: GDBus delivers method calls to the context that is the
  // thread's default at that moment.
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  // A connection of its own, apart from the one the process's tray item
  // shares, as a panel would be another process.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address != nullptr) {
    bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  g_free(address);
  bool ok = false;
  if (bus != nullptr) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Exported before the name is requested, so an item that reacts to the name appearing finds
    // the object in place.
    const guint id = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &kVTable,
                                                       this, nullptr, &error);
    // The registration holds its own reference to the interface description.
    g_dbus_node_info_unref(node);
    if (id != 0) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
      if (reply != nullptr) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        // If a real panel already owns the name, the bus answers 3 because queueing was declined,
        // and ok stays false.
        ok = answer == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
  }
  g_clear_error(&error);
  {
    // Set on failure as well, otherwise the constructor would wait forever; owned carries the
    // actual outcome.
    std::lock_guard lock(mu);
    started = true;
    owned = ok;
  }
  changed.notify_all();
  // Without the name there is nothing to serve, and the thread ends here.
  if (ok) g_main_loop_run(loop);
  g_main_context_pop_thread_default(context);
}

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
  std::unique_lock lock(impl_->mu);
  // The predicate also covers a serve that finished before this wait began. Failure to get the
  // name is a non-fatal test failure, after which ready() returns false.
  impl_->changed.wait(lock, [this] { return impl_->started; });
  EXPECT_TRUE(impl_->owned) << "cannot own org.kde.StatusNotifierWatcher on the session bus";
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
  g_main_context_invoke(impl_->context, +[](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, impl_->loop);
  // serve uses the connection, loop and context until it returns, so they are released after the
  // join.
  impl_->thread.join();
  if (impl_->bus != nullptr) g_object_unref(impl_->bus);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

bool FakeStatusNotifierWatcher::ready() const {
  std::lock_guard lock(impl_->mu);
  return impl_->owned;
}

std::vector<FakeStatusNotifierWatcher::Item> FakeStatusNotifierWatcher::items() const {
  // The copy is made under the lock, because a registration may grow the vector at the same time.
  std::lock_guard lock(impl_->mu);
  return impl_->items;
}

::testing::AssertionResult FakeStatusNotifierWatcher::wait_for_item(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Items are added and not removed, so one registered before this call satisfies it at once.
  if (impl_->changed.wait_for(lock, limit, [this] { return !impl_->items.empty(); })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no status notifier item registered within " << limit.count() << " ms";
}

std::optional<std::string> FakeStatusNotifierWatcher::item_property(const Item& item, const std::string& name) const {
  GVariant* reply = impl_->call(item, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                G_VARIANT_TYPE("(v)"));
  // A failed call and a value of another type, such as a boolean, both give nullopt.
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> out;
  // Object paths are accepted beside strings because read_menu and click fetch "Menu" through
  // here, which is a path.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

std::optional<std::vector<FakeStatusNotifierWatcher::MenuEntry>> FakeStatusNotifierWatcher::read_menu(
    const Item& item) const {
  std::optional<std::string> menu_path = item_property(item, "Menu");
  if (!menu_path) return std::nullopt;
  const Item menu{item.bus_name, *menu_path};
  const gchar* wanted[] = {nullptr};
  // Asks for the layout from the root, id 0, to unlimited depth, -1; the empty name list requests
  // all properties.
  GVariant* reply = impl_->call(menu, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii^as)", 0, -1, wanted), G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (reply == nullptr) return std::nullopt;
  guint32 revision = 0;
  gint32 root_id = 0;
  GVariant* root_props = nullptr;
  GVariant* children = nullptr;
  // "@" yields the parts as variants with references of their own, which are dropped at the end.
  g_variant_get(reply, "(u(i@a{sv}@av))", &revision, &root_id, &root_props, &children);
  std::vector<MenuEntry> entries;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  // Each step hands out a new reference to the unwrapped child, released at the end of the body.
  while (g_variant_iter_next(&iter, "v", &child)) {
    MenuEntry entry;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, &grandchildren);
    const gchar* label = nullptr;
    // Properties equal to their default may be left out by the item, so an absent one keeps the
    // value MenuEntry starts with. The label is copied because "&s" points into props.
    if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled != FALSE;
    const gchar* type = nullptr;
    if (g_variant_lookup(props, "type", "&s", &type)) entry.separator = g_strcmp0(type, "separator") == 0;
    gboolean visible = TRUE;
    // An entry without the property counts as visible; hidden ones are left out. Submenus are
    // unpacked but not returned, so the result is the top level alone.
    const bool shown = !g_variant_lookup(props, "visible", "b", &visible) || visible;
    if (shown) entries.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
  }
  g_variant_unref(root_props);
  g_variant_unref(children);
  g_variant_unref(reply);
  return entries;
}

bool FakeStatusNotifierWatcher::click(const Item& item, int id) const {
  std::optional<std::string> menu_path = item_property(item, "Menu");
  if (!menu_path) return false;
  // The arguments are the entry's id, the event name, an unused data value and a zero timestamp.
  // True means that the item answered the call, not that the action behind the entry has finished.
  GVariant* reply = impl_->call(Item{item.bus_name, *menu_path}, "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace ostrel::testing
