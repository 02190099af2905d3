// Opening a URL on a Linux desktop: xdg-open, which asks the desktop for the user's default
// handler. The opener is started detached (its own session, re-parented away from us so no
// zombie is left) and not waited for; only a failure to start it is an error.
#include <gio/gio.h>
#include <unistd.h>

#include "clientgui/platform.h"

namespace vc::gui {

namespace {
void detach(gpointer) { setsid(); }
}  // namespace

Error openURL(const std::string& url) {
  // The URL is one argument of its own; no shell ever sees it.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GError* gerr = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the opener through an intermediate child that
  // it reaps at once, so the opener belongs to init and nothing is left to wait for.
  auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, detach, nullptr, nullptr, &gerr)) {
    std::string msg = gerr ? gerr->message : "unknown error";
    g_clear_error(&gerr);
    return newError("cannot start xdg-open: " + msg);
  }
  return {};
}

}  // namespace vc::gui
