// A platform without a desktop layer of its own: no system proxy, no link registration, no
// tray; URLs are not opened (the program prints the page's address instead).
#include "clientgui/platform.h"

namespace vc::gui {

std::unique_ptr<proxyController> newProxyController(const std::string&) {
  return std::make_unique<unsupportedProxy>();
}

std::unique_ptr<linkHandler> newLinkHandler() { return std::make_unique<unsupportedLinkHandler>(); }

std::unique_ptr<trayFacility> newTrayFacility() { return nullptr; }

Error openURL(const std::string&) { return newError("opening a browser is not supported on this platform"); }

}  // namespace vc::gui
