# The desktop layer for Linux: GNOME's proxy settings (GSettings), the varnelcore:// desktop
# entry and default handler, the StatusNotifierItem tray over D-Bus, and xdg-open.
pkg_check_modules(VC_GIO REQUIRED IMPORTED_TARGET gio-2.0 glib-2.0)
add_library(vc_clientgui_platform STATIC
  platform_linux.cpp proxy_linux.cpp linkhandler_linux.cpp tray_linux.cpp open_linux.cpp)
target_link_libraries(vc_clientgui_platform PUBLIC vc_clientgui_core PkgConfig::VC_GIO fmt::fmt)
