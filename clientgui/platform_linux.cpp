// The desktop layer for Linux: each facility the running desktop lacks comes back as the
// unsupported one.
#include <gio/gio.h>

#include "clientgui/linkhandler_linux.h"
#include "clientgui/platform.h"
#include "clientgui/proxy_linux.h"
#include "clientgui/tray_linux.h"

namespace vc::gui {

std::unique_ptr<proxyController> newProxyController(const std::string& backupPath) {
  if (!gnomeProxy::available()) return std::make_unique<unsupportedProxy>();
  return std::make_unique<gnomeProxy>(backupPath);
}

std::unique_ptr<linkHandler> newLinkHandler() {
  auto h = std::make_unique<xdgLinkHandler>();
  if (!h->Supported()) return std::make_unique<unsupportedLinkHandler>();
  return h;
}

std::unique_ptr<trayFacility> newTrayFacility() {
  // Without a session bus there is nothing to show an item; whether a panel listens is found
  // out when the tray runs.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  std::string a = address;
  g_free(address);
  if (a.empty()) return nullptr;
  return std::make_unique<sniTray>(a);
}

}  // namespace vc::gui
