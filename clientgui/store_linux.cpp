// The per-user configuration directory on Linux and other Unix systems: $XDG_CONFIG_HOME,
// or else $HOME/.config.
#include <cstdlib>

#include "clientgui/store.h"

namespace vc::gui {

std::pair<std::string, Error> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    if (xdg[0] != '/') return {std::string(), newError("path in $XDG_CONFIG_HOME is relative")};
    return {std::string(xdg), {}};
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {std::string(), newError("neither $XDG_CONFIG_HOME nor $HOME are defined")};
  return {std::string(home) + "/.config", {}};
}

}  // namespace vc::gui
