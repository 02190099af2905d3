// The panel's side of the tray protocol for tests: a StatusNotifierWatcher served on the
// private session bus, and the calls a panel makes to read and click an item's menu.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientgui/tray_linux.h"

namespace vctest {

using namespace std::chrono_literals;
using vc::gui::sniItemPath;
using vc::gui::sniMenuPath;
using vc::gui::sniWatcherName;
using vc::gui::sniWatcherPath;

// Opens a private connection rather than the process's shared one, so the watcher and a test
// acting as a panel each get their own unique name. The flags make the connection authenticate and
// register with the bus daemon. On failure the test is marked failed and null is returned.
inline GDBusConnection* connectBus() {
  GError* e = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!c) ADD_FAILURE() << e->message;
  return c;
}

// The panel's side: org.kde.StatusNotifierWatcher, served from a thread of its own, which also
// collects the menu's signals.
class testWatcher {
 public:
  // Everything the watcher owns is created on its own thread with a thread-default context pushed,
  // so method calls and signals are dispatched by that thread's loop. The promise makes start
  // return only after the object is exported, the name is requested and the signals are
  // subscribed, so a tray started next finds the watcher.
  void start() {
    std::promise<void> ready;
    thread_ = std::thread([&] {
      ctx_ = g_main_context_new();
      g_main_context_push_thread_default(ctx_);
      conn_ = connectBus();
      static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
          <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
          <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
          <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
          <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
          <property name="ProtocolVersion" type="i" access="read"/>
          <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
        </interface></node>)";
      info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vt = {methodCall, getProperty, nullptr, {}};
      // The object is exported before the name is requested, so anyone who sees the name owned can
      // already call it.
      reg_ = g_dbus_connection_register_object(conn_, sniWatcherPath, info_->interfaces[0], &vt, this, nullptr, nullptr);
      // Flags 0 allow neither replacing the owner nor refusing to queue. The reply code is
      // dropped, so start does not learn whether the name was obtained.
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                // queued: a panel that just left may still hold the name
                                                g_variant_new("(su)", sniWatcherName, 0u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      // Any sender is accepted, because the tray's unique name is not known yet. Every dbusmenu
      // signal at the menu path is routed to onSignal.
      sub_ = g_dbus_connection_signal_subscribe(conn_, nullptr, "com.canonical.dbusmenu", nullptr, sniMenuPath, nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
      // The loop is created before ready fires, so stop always finds loop_ set once start has
      // returned.
      loop_ = g_main_loop_new(ctx_, FALSE);
      ready.set_value();
      g_main_loop_run(loop_);
      // After the loop quits, teardown runs on the same thread in reverse order of setup.
      g_dbus_connection_signal_unsubscribe(conn_, sub_);
      g_dbus_connection_unregister_object(conn_, reg_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
      g_dbus_node_info_unref(info_);
      g_main_loop_unref(loop_);
      // Non-blocking iterations drain sources still queued on the context before it is popped and
      // released.
      while (g_main_context_iteration(ctx_, FALSE)) {
      }
      g_main_context_pop_thread_default(ctx_);
      g_main_context_unref(ctx_);
    });
    ready.get_future().wait();
  }
  // The quit request is posted to the watcher's context, because the loop belongs to that thread.
  // The joinable check lets the destructor call stop again after an explicit stop.
  void stop() {
    if (!thread_.joinable()) return;
    g_main_context_invoke(ctx_, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; },
                          loop_);
    thread_.join();
  }
  ~testWatcher() { stop(); }

  // Waits for the n-th registration; the registered service name.
  std::string waitRegistration(size_t n) {
    // Registrations count from 1, so n = 1 gives the first service name. After 20 s without it, an
    // empty string is returned, which the tests check for.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 20s, [&] { return registered_.size() >= n; });
    return registered_.size() >= n ? registered_[n - 1] : std::string();
  }
  // Waits for a signal of this name whose text form contains part.
  bool waitSignal(const std::string& name, const std::string& part) {
    std::unique_lock lk(mu_);
    // Texts are GVariant print forms such as "{'toggle-state': <1>}", so part is matched as a
    // substring. The result is false after 20 s.
    return cv_.wait_for(lk, 20s, [&] {
      for (auto& [n, text] : signals_) {
        if (n == name && text.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

  GDBusConnection* conn() { return conn_; }

 private:
  static void methodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* inv, gpointer user) {
    // Both watcher methods take one string, so item and host registrations unpack the same way.
    // Only item registrations are recorded, with the caller's unique name kept beside the service
    // name.
    auto* w = static_cast<testWatcher*>(user);
    const gchar* name = nullptr;
    g_variant_get(params, "(&s)", &name);
    std::string service = name;
    // Answered first: a test that sees the registration may end this watcher at once.
    g_dbus_method_invocation_return_value(inv, nullptr);
    // The flush sends the reply before the registration becomes visible to a waiting test.
    g_dbus_connection_flush_sync(w->conn_, nullptr, nullptr);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      std::lock_guard lk(w->mu_);
      w->registered_.push_back(service);
      w->senders_.push_back(sender);
    }
    w->cv_.notify_all();
  }
  // A host is always reported present and the protocol version as 0. Any other property gets the
  // list of recorded services.
  static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                               gpointer user) {
    auto* w = static_cast<testWatcher*>(user);
    std::string p = prop;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard lk(w->mu_);
    std::vector<const gchar*> items;
    // The c_str pointers are used while the lock is held, and g_variant_new_strv copies the
    // strings before it returns.
    for (auto& r : w->registered_) items.push_back(r.c_str());
    return g_variant_new_strv(items.data(), gssize(items.size()));
  }
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* params,
                       gpointer user) {
    // Runs on the watcher thread. Each signal is stored as its member name plus its parameters
    // printed without type annotations, for waitSignal to search.
    auto* w = static_cast<testWatcher*>(user);
    gchar* text = g_variant_print(params, FALSE);
    {
      std::lock_guard lk(w->mu_);
      w->signals_.emplace_back(name, text);
    }
    g_free(text);
    w->cv_.notify_all();
  }

  std::thread thread_;
  // ctx_, loop_ and conn_ are set on the watcher thread before ready fires. stop and conn read
  // them only after start has returned.
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint reg_ = 0, sub_ = 0;
  // mu_ guards registered_, senders_ and signals_, which the watcher thread writes and tests read.
  // cv_ is notified after every change.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> registered_, senders_;
  std::vector<std::pair<std::string, std::string>> signals_;
};

// One menu entry as a panel reads it.
struct entry {
  // The defaults stand for properties the menu did not send: enabled and visible are true, and a
  // toggleState of -1 marks no state.
  int id = 0;
  std::string type, label, toggleType, desc;
  bool enabled = true, visible = true;
  int toggleState = -1;
};

inline GVariant* call(GDBusConnection* c, const std::string& dest, const char* path, const char* iface, const char* method,
               GVariant* params, GError** err = nullptr) {
  return g_dbus_connection_call_sync(c, dest.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                     nullptr, err);
}

// Asks for the layout from the root (id 0), with depth -1 and no property filter. Only the root's
// direct children become entries, in reply order, and submenus are not followed.
inline std::vector<entry> layout(GDBusConnection* c, const std::string& dest) {
  GError* e = nullptr;
  GVariant* r = call(c, dest, sniMenuPath, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &e);
  if (!r) {
    ADD_FAILURE() << e->message;
    g_error_free(e);
    return {};
  }
  std::vector<entry> out;
  guint32 rev;
  GVariant* root;
  // The reply is (revision, root). Each node is (id, properties, children), and each child is
  // boxed in a variant, so index 2 is the children array.
  g_variant_get(r, "(u@(ia{sv}av))", &rev, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); i++) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    entry en;
    GVariant* props;
    // nullptr skips the entry's own children.
    g_variant_get(item, "(i@a{sv}@av)", &en.id, &props, nullptr);
    GVariantIter it;
    const gchar* key;
    GVariant* val;
    g_variant_iter_init(&it, props);
    // Keys not listed below are ignored. Each value is released after it is read, whatever its
    // key.
    while (g_variant_iter_next(&it, "{&sv}", &key, &val)) {
      std::string k = key;
      if (k == "type") en.type = g_variant_get_string(val, nullptr);
      if (k == "label") en.label = g_variant_get_string(val, nullptr);
      if (k == "accessible-desc") en.desc = g_variant_get_string(val, nullptr);
      if (k == "toggle-type") en.toggleType = g_variant_get_string(val, nullptr);
      if (k == "enabled") en.enabled = g_variant_get_boolean(val);
      if (k == "visible") en.visible = g_variant_get_boolean(val);
      if (k == "toggle-state") en.toggleState = g_variant_get_int32(val);
      g_variant_unref(val);
    }
    out.push_back(en);
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return out;
}

// Sends the "clicked" event with int32 0 as data and timestamp 0. A D-Bus error fails the test and
// is freed.
inline void click(GDBusConnection* c, const std::string& dest, int id) {
  GError* e = nullptr;
  GVariant* r = call(c, dest, sniMenuPath, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), &e);
  if (!r) {
    ADD_FAILURE() << e->message;
    g_error_free(e);
    return;
  }
  g_variant_unref(r);
}

// Reads an item property through the standard Properties interface. Returns the unwrapped value,
// owned by the caller, or null if the call fails.
inline GVariant* itemProperty(GDBusConnection* c, const std::string& dest, const char* name) {
  GVariant* r = call(c, dest, sniItemPath, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!r) return nullptr;
  GVariant* v;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

// A failed call counts as no owner.
inline bool hasOwner(GDBusConnection* c, const std::string& name) {
  GVariant* r = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                     g_variant_new("(s)", name.c_str()));
  gboolean has = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  return has;
}

// Polls every 10 ms for up to 20 s, then checks once more after the deadline so a condition that
// has just turned true still counts.
template <class F>
bool eventually(F f) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// The id of the menu entry with this label (0 when there is none).
inline int entryID(const std::vector<entry>& items, const std::string& label) {
  // The first entry with exactly that label wins.
  for (auto& e : items) {
    if (e.label == label) return e.id;
  }
  return 0;
}

}  // namespace vctest
