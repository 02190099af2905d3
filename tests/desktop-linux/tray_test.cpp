// The StatusNotifierItem tray on a private session bus, seen from a panel: a watcher written
// here registers the item, and the menu is read and clicked over D-Bus as a panel does.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "clientgui/icon.h"
#include "clientgui/tray_linux.h"
#include "tests/desktop-linux/session.h"

namespace vc::gui {
namespace {

using namespace std::chrono_literals;
using vctest::desktopSession;

auto* const session = ::testing::AddGlobalTestEnvironment(new desktopSession);

GDBusConnection* connectBus() {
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
      reg_ = g_dbus_connection_register_object(conn_, sniWatcherPath, info_->interfaces[0], &vt, this, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                // queued: a panel that just left may still hold the name
                                                g_variant_new("(su)", sniWatcherName, 0u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      sub_ = g_dbus_connection_signal_subscribe(conn_, nullptr, "com.canonical.dbusmenu", nullptr, sniMenuPath, nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
      loop_ = g_main_loop_new(ctx_, FALSE);
      ready.set_value();
      g_main_loop_run(loop_);
      g_dbus_connection_signal_unsubscribe(conn_, sub_);
      g_dbus_connection_unregister_object(conn_, reg_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
      g_dbus_node_info_unref(info_);
      g_main_loop_unref(loop_);
      while (g_main_context_iteration(ctx_, FALSE)) {
      }
      g_main_context_pop_thread_default(ctx_);
      g_main_context_unref(ctx_);
    });
    ready.get_future().wait();
  }
  void stop() {
    if (!thread_.joinable()) return;
    g_main_context_invoke(ctx_, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; },
                          loop_);
    thread_.join();
  }
  ~testWatcher() { stop(); }

  // Waits for the n-th registration; the registered service name.
  std::string waitRegistration(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 20s, [&] { return registered_.size() >= n; });
    return registered_.size() >= n ? registered_[n - 1] : std::string();
  }
  // Waits for a signal of this name whose text form contains part.
  bool waitSignal(const std::string& name, const std::string& part) {
    std::unique_lock lk(mu_);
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
    auto* w = static_cast<testWatcher*>(user);
    const gchar* name = nullptr;
    g_variant_get(params, "(&s)", &name);
    std::string service = name;
    // Answered first: a test that sees the registration may end this watcher at once.
    g_dbus_method_invocation_return_value(inv, nullptr);
    g_dbus_connection_flush_sync(w->conn_, nullptr, nullptr);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      std::lock_guard lk(w->mu_);
      w->registered_.push_back(service);
      w->senders_.push_back(sender);
    }
    w->cv_.notify_all();
  }
  static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                               gpointer user) {
    auto* w = static_cast<testWatcher*>(user);
    std::string p = prop;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard lk(w->mu_);
    std::vector<const gchar*> items;
    for (auto& r : w->registered_) items.push_back(r.c_str());
    return g_variant_new_strv(items.data(), gssize(items.size()));
  }
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* params,
                       gpointer user) {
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
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint reg_ = 0, sub_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> registered_, senders_;
  std::vector<std::pair<std::string, std::string>> signals_;
};

// One menu entry as a panel reads it.
struct entry {
  int id = 0;
  std::string type, label, toggleType, desc;
  bool enabled = true, visible = true;
  int toggleState = -1;
};

GVariant* call(GDBusConnection* c, const std::string& dest, const char* path, const char* iface, const char* method,
               GVariant* params, GError** err = nullptr) {
  return g_dbus_connection_call_sync(c, dest.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                     nullptr, err);
}

std::vector<entry> layout(GDBusConnection* c, const std::string& dest) {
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
  g_variant_get(r, "(u@(ia{sv}av))", &rev, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); i++) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    entry en;
    GVariant* props;
    g_variant_get(item, "(i@a{sv}@av)", &en.id, &props, nullptr);
    GVariantIter it;
    const gchar* key;
    GVariant* val;
    g_variant_iter_init(&it, props);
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

void click(GDBusConnection* c, const std::string& dest, int id) {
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

GVariant* itemProperty(GDBusConnection* c, const std::string& dest, const char* name) {
  GVariant* r = call(c, dest, sniItemPath, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!r) return nullptr;
  GVariant* v;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

bool hasOwner(GDBusConnection* c, const std::string& name) {
  GVariant* r = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                     g_variant_new("(s)", name.c_str()));
  gboolean has = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  return has;
}

template <class F>
bool eventually(F f) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// The desktop client's menu, built as the tray menu logic builds it.
struct menu {
  std::shared_ptr<trayItem> status, open, connect, proxy, quit;
  std::atomic<int> opens{0}, connects{0}, proxies{0}, quits{0}, activations{0}, statusClicks{0};
  void build(trayFacility& t) {
    auto [ico, err] = trayIcon();
    t.SetIcon(ico);
    t.SetTooltip("Varnel Core");
    status = t.AddMenuItem("Varnel Core", "Connection status");
    status->Disable();
    open = t.AddMenuItem("Open window", "Open the Varnel Core window");
    t.AddSeparator();
    connect = t.AddMenuItem("Connect", "Start the connection");
    proxy = t.AddMenuItemCheckbox("Use as system proxy", "Point the system proxy at the local listener", false);
    t.AddSeparator();
    quit = t.AddMenuItem("Quit", "Quit Varnel Core");
    status->OnClick([this] { statusClicks++; });
    open->OnClick([this] { opens++; });
    connect->OnClick([this] { connects++; });
    proxy->OnClick([this] { proxies++; });
    quit->OnClick([this, &t] {
      quits++;
      t.Quit();
    });
    t.OnDoubleClick([this] { activations++; });
  }
};

TEST(SniTray, PanelSeesTheItemReadsAndClicksTheMenu) {
  testWatcher w;
  w.start();
  auto facility = newTrayFacility();
  ASSERT_NE(facility, nullptr);
  auto* tray = dynamic_cast<sniTray*>(facility.get());
  ASSERT_NE(tray, nullptr);
  menu m;
  std::atomic<bool> exited{false};
  auto run = std::async(std::launch::async, [&] { return tray->Run([&] { m.build(*tray); }, [&] { exited = true; }); });

  std::string service = w.waitRegistration(1);
  ASSERT_FALSE(service.empty()) << "the item never registered with the watcher";
  EXPECT_EQ(service.rfind("org.kde.StatusNotifierItem-", 0), 0u) << service;
  ASSERT_TRUE(eventually([&] { return tray->BusName() == service; }));
  GDBusConnection* c = w.conn();

  // The item: its menu object, icon pixels from the shared drawing (ARGB, network order), hover text.
  GVariant* menuPath = itemProperty(c, service, "Menu");
  ASSERT_NE(menuPath, nullptr);
  EXPECT_STREQ(g_variant_get_string(menuPath, nullptr), sniMenuPath);
  g_variant_unref(menuPath);
  ASSERT_TRUE(eventually([&] {
    GVariant* px = itemProperty(c, service, "IconPixmap");
    bool ok = px && g_variant_n_children(px) > 0;
    if (px) g_variant_unref(px);
    return ok;
  }));
  GVariant* pixmaps = itemProperty(c, service, "IconPixmap");
  bool found32 = false;
  rgbaImage want = drawIcon(32);
  for (gsize i = 0; i < g_variant_n_children(pixmaps); i++) {
    gint32 wd, ht;
    GVariant* bytes;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &wd, &ht, &bytes);
    if (wd == 32 && ht == 32) {
      found32 = true;
      gsize n = 0;
      auto* p = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
      ASSERT_EQ(n, 32u * 32 * 4);
      for (int y : {0, 5, 16, 31}) {
        for (int x : {0, 3, 16, 30}) {
          const uint8_t* rgba = want.at(x, y);
          const uint8_t* argb = p + (size_t(y) * 32 + x) * 4;
          EXPECT_EQ(std::vector<uint8_t>(argb, argb + 4), (std::vector<uint8_t>{rgba[3], rgba[0], rgba[1], rgba[2]}))
              << x << "," << y;
        }
      }
    }
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
  EXPECT_TRUE(found32);

  // The menu as the panel reads it.
  auto items = layout(c, service);
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0].label, "Varnel Core");
  EXPECT_FALSE(items[0].enabled);
  EXPECT_EQ(items[0].desc, "Connection status");
  EXPECT_EQ(items[1].label, "Open window");
  EXPECT_EQ(items[2].type, "separator");
  EXPECT_EQ(items[3].label, "Connect");
  EXPECT_TRUE(items[3].enabled);
  EXPECT_EQ(items[4].label, "Use as system proxy");
  EXPECT_EQ(items[4].toggleType, "checkmark");
  EXPECT_EQ(items[4].toggleState, 0);
  EXPECT_EQ(items[5].type, "separator");
  EXPECT_EQ(items[6].label, "Quit");
  for (auto& i : items) EXPECT_TRUE(i.visible) << i.label;

  // Clicks reach the callbacks; the disabled status line does nothing; a left click on the icon
  // is the double click.
  click(c, service, items[3].id);
  click(c, service, items[4].id);
  click(c, service, items[1].id);
  click(c, service, items[0].id);
  GVariant* r = call(c, service, sniItemPath, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 10));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  EXPECT_TRUE(eventually([&] { return m.connects == 1 && m.proxies == 1 && m.opens == 1 && m.activations == 1; }));
  layout(c, service);  // one more round trip: everything before it has been handled
  EXPECT_EQ(m.statusClicks, 0);
  GError* e = nullptr;
  EXPECT_EQ(call(c, service, sniMenuPath, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", 99, "clicked", g_variant_new_int32(0), 0u), &e),
            nullptr);
  g_clear_error(&e);

  // The menu follows the manager: titles, tick, hidden item; the panel is told.
  m.status->SetTitle("Connected · 2 sessions");
  m.connect->SetTitle("Disconnect");
  m.proxy->Check();
  tray->SetTooltip("Varnel Core — Connected · 2 sessions");
  EXPECT_TRUE(w.waitSignal("ItemsPropertiesUpdated", "Connected · 2 sessions"));
  EXPECT_TRUE(w.waitSignal("ItemsPropertiesUpdated", "'toggle-state': <1>"));
  items = layout(c, service);
  EXPECT_EQ(items[0].label, "Connected · 2 sessions");
  EXPECT_EQ(items[3].label, "Disconnect");
  EXPECT_EQ(items[4].toggleState, 1);
  GVariant* tip = itemProperty(c, service, "ToolTip");
  ASSERT_NE(tip, nullptr);
  const gchar* tipTitle = nullptr;
  g_variant_get_child(tip, 2, "&s", &tipTitle);
  EXPECT_STREQ(tipTitle, "Varnel Core — Connected · 2 sessions");
  g_variant_unref(tip);

  m.proxy->Uncheck();
  m.proxy->Hide();
  m.status->SetTitle("Error: bad_token");
  EXPECT_TRUE(w.waitSignal("ItemsPropertiesUpdated", "'visible': <false>"));
  items = layout(c, service);
  EXPECT_FALSE(items[4].visible);
  EXPECT_EQ(items[4].toggleState, 0);
  EXPECT_EQ(items[0].label, "Error: bad__token");  // "_" marks an access key in dbusmenu
  click(c, service, items[4].id);                  // hidden: no click
  layout(c, service);
  EXPECT_EQ(m.proxies, 1);
  m.proxy->Show();
  EXPECT_TRUE(layout(c, service)[4].visible);

  // Quit from the menu ends Run; the item leaves the bus.
  click(c, service, items[6].id);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_TRUE(exited);
  EXPECT_EQ(m.quits, 1);
  EXPECT_TRUE(eventually([&] { return !hasOwner(c, service); }));
  EXPECT_EQ(tray->BusName(), "");
  // Changes after the end reach nobody and harm nothing.
  m.status->SetTitle("Disconnected");
}

TEST(SniTray, ANewPanelGetsTheItemAgain) {
  auto w = std::make_unique<testWatcher>();
  w->start();
  sniTray tray;
  auto run = std::async(std::launch::async, [&] { return tray.Run([&] { tray.AddMenuItem("Quit", ""); }, nullptr); });
  std::string service = w->waitRegistration(1);
  ASSERT_FALSE(service.empty());
  w.reset();  // the panel goes away and another one starts
  testWatcher again;
  again.start();
  EXPECT_EQ(again.waitRegistration(1), service);
  tray.Quit();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(run.get());
}

TEST(SniTray, NoPanelMeansRunFails) {
  sniTray tray;
  bool ready = false;
  auto start = std::chrono::steady_clock::now();
  Error err = tray.Run([&] { ready = true; }, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no StatusNotifierWatcher on the session bus"), std::string::npos) << err.message();
  EXPECT_FALSE(ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(SniTray, QuitBeforeRunIsNotLost) {
  testWatcher w;
  w.start();
  sniTray tray;
  tray.Quit();
  auto run = std::async(std::launch::async, [&] { return tray.Run(nullptr, nullptr); });
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(run.get());
}

TEST(SniTray, NoSessionBus) {
  sniTray tray("unix:path=" + desktopSession::root() + "/no-such-bus");
  Error err = tray.Run(nullptr, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("cannot connect to the session bus"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace vc::gui
