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
#include "tests/desktop-linux/sni_client.h"

namespace vc::gui {
namespace {

using namespace std::chrono_literals;
using vctest::desktopSession;
using namespace vctest;

// Each test executable sets up its own private session; this one serves the tray tests.
auto* const session = ::testing::AddGlobalTestEnvironment(new desktopSession);

// The desktop client's menu, built as the tray menu logic builds it.
struct menu {
  // The item handles are kept so the test can change titles, ticks and visibility after Run has
  // started. The atomic counters are bumped by the callbacks and read by the test thread.
  std::shared_ptr<trayItem> status, open, connect, proxy, quit;
  std::atomic<int> opens{0}, connects{0}, proxies{0}, quits{0}, activations{0}, statusClicks{0};
  void build(trayFacility& t) {
    auto [ico, err] = trayIcon();
    t.SetIcon(ico);
    t.SetTooltip("Varnel Core");
    // The order of these calls becomes the order the panel reads: status, open, separator,
    // connect, proxy, separator, quit. That gives the seven entries checked below.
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
    // Quit captures the facility so a menu click can end Run.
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
  // Run blocks until Quit, so it runs on another thread. build is passed as the ready callback,
  // and the second callback sets exited when Run ends.
  auto run = std::async(std::launch::async, [&] { return tray->Run([&] { m.build(*tray); }, [&] { exited = true; }); });

  std::string service = w.waitRegistration(1);
  ASSERT_FALSE(service.empty()) << "the item never registered with the watcher";
  // rfind at position 0 is a prefix test.
  EXPECT_EQ(service.rfind("org.kde.StatusNotifierItem-", 0), 0u) << service;
  // The name may be recorded on the tray side after the watcher has seen the registration, so it
  // is polled.
  ASSERT_TRUE(eventually([&] { return tray->BusName() == service; }));
  GDBusConnection* c = w.conn();

  // The item: its menu object, icon pixels from the shared drawing (ARGB, network order), hover text.
  GVariant* menuPath = itemProperty(c, service, "Menu");
  ASSERT_NE(menuPath, nullptr);
  EXPECT_STREQ(g_variant_get_string(menuPath, nullptr), sniMenuPath);
  g_variant_unref(menuPath);
  // The icon may be set after registration, so the property is polled until it holds at least one
  // pixmap.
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
      // An element size of 1 gives the raw bytes, and n must be 32 × 32 pixels × 4 bytes.
      auto* p = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
      ASSERT_EQ(n, 32u * 32 * 4);
      for (int y : {0, 5, 16, 31}) {
        for (int x : {0, 3, 16, 30}) {
          const uint8_t* rgba = want.at(x, y);
          // Pixel (x, y) starts at byte (y·32 + x)·4, e.g. (3, 5) at 652. The expected bytes are
          // the drawn RGBA reordered to A, R, G, B.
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
  // The status entry is clicked too, but it is disabled, so its counter must stay at 0.
  click(c, service, items[0].id);
  // Activate at (10, 10) is the panel's left click on the icon, and it must reach OnDoubleClick.
  GVariant* r = call(c, service, sniItemPath, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 10));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  EXPECT_TRUE(eventually([&] { return m.connects == 1 && m.proxies == 1 && m.opens == 1 && m.activations == 1; }));
  layout(c, service);  // one more round trip: everything before it has been handled
  EXPECT_EQ(m.statusClicks, 0);
  GError* e = nullptr;
  // Id 99 is no menu entry, so the Event call must return a D-Bus error, giving a null reply.
  EXPECT_EQ(call(c, service, sniMenuPath, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", 99, "clicked", g_variant_new_int32(0), 0u), &e),
            nullptr);
  g_clear_error(&e);

  // The menu follows the manager: titles, tick, hidden item; the panel is told.
  m.status->SetTitle("Connected · 2 sessions");
  m.connect->SetTitle("Disconnect");
  m.proxy->Check();
  tray->SetTooltip("Varnel Core — Connected · 2 sessions");
  // Waiting for ItemsPropertiesUpdated proves the panel was told of each change, not only that the
  // state changed.
  EXPECT_TRUE(w.waitSignal("ItemsPropertiesUpdated", "Connected · 2 sessions"));
  EXPECT_TRUE(w.waitSignal("ItemsPropertiesUpdated", "'toggle-state': <1>"));
  items = layout(c, service);
  EXPECT_EQ(items[0].label, "Connected · 2 sessions");
  EXPECT_EQ(items[3].label, "Disconnect");
  EXPECT_EQ(items[4].toggleState, 1);
  GVariant* tip = itemProperty(c, service, "ToolTip");
  ASSERT_NE(tip, nullptr);
  const gchar* tipTitle = nullptr;
  // In the StatusNotifierItem ToolTip structure (icon name, pixmaps, title, text), child 2 is the
  // title.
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
  // The layout call after the click is a round trip that ensures the Event was handled before the
  // counter is checked.
  click(c, service, items[4].id);                  // hidden: no click
  layout(c, service);
  EXPECT_EQ(m.proxies, 1);
  m.proxy->Show();
  EXPECT_TRUE(layout(c, service)[4].visible);

  // Quit from the menu ends Run; the item leaves the bus.
  click(c, service, items[6].id);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  // Run ended by Quit returns no error.
  EXPECT_FALSE(run.get());
  EXPECT_TRUE(exited);
  EXPECT_EQ(m.quits, 1);
  EXPECT_TRUE(eventually([&] { return !hasOwner(c, service); }));
  EXPECT_EQ(tray->BusName(), "");
  // Changes after the end reach nobody and harm nothing.
  m.status->SetTitle("Disconnected");
}

// Once the first watcher is gone, the item must register with the next one under the same service
// name.
TEST(SniTray, ANewPanelGetsTheItemAgain) {
  auto w = std::make_unique<testWatcher>();
  w->start();
  sniTray tray;
  auto run = std::async(std::launch::async, [&] { return tray.Run([&] { tray.AddMenuItem("Quit", ""); }, nullptr); });
  std::string service = w->waitRegistration(1);
  ASSERT_FALSE(service.empty());
  // Destroying the watcher stops its thread and closes its connection, so the watcher name leaves
  // the bus.
  w.reset();  // the panel goes away and another one starts
  testWatcher again;
  again.start();
  EXPECT_EQ(again.waitRegistration(1), service);
  tray.Quit();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(run.get());
}

// No watcher is started in this test, so Run must fail within 10 s and never call the ready
// callback.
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

// Quit before Run must still end Run at once, with no error.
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
  // The constructor takes a bus address; this socket path does not exist.
  sniTray tray("unix:path=" + desktopSession::root() + "/no-such-bus");
  Error err = tray.Run(nullptr, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("cannot connect to the session bus"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace vc::gui
