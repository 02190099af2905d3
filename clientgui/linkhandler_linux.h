// varnelcore:// links on Linux desktops: a desktop entry for this program that handles the MIME
// type "x-scheme-handler/varnelcore", in the user's applications folder
// ($XDG_DATA_HOME/applications, by default ~/.local/share/applications), made the default
// handler in the user's "mimeapps.list" ($XDG_CONFIG_HOME, by default ~/.config) the way
// `xdg-mime default` does. xdg-open, gio open and the browsers then start this program with the
// link as its one argument.
//
// The entry remembers the handler that was the user's default before (key
// "X-VarnelCore-Previous-Default"); Unregister puts it back, or removes the line when there was
// none, and deletes the entry.
#pragma once

#include <string>
#include <utility>

#include "clientgui/platform.h"

namespace vc::gui {

inline constexpr const char* linkDesktopID = "tolvar-gui-link.desktop";
inline constexpr const char* linkSchemeMIME = "x-scheme-handler/varnelcore";
inline constexpr const char* previousDefaultKey = "X-VarnelCore-Previous-Default";

// The program path as one argument of a desktop entry's Exec key (quoted only when it holds a
// character the Exec key reserves, "%" doubled); the
// string-level escaping of the key file comes on top when the entry is written.
std::pair<std::string, Error> desktopExecArgument(const std::string& path);

class xdgLinkHandler : public linkHandler {
 public:
  // programPath: the program the entry runs; empty means this process's own file.
  explicit xdgLinkHandler(std::string programPath = {});

  Error Register() override;
  std::pair<bool, Error> Registered() override;
  bool Supported() override;
  Error Unregister() override;

  // Where the entry and the defaults live (at the moment of the call).
  static std::pair<std::string, Error> applicationsDir();
  static std::pair<std::string, Error> mimeappsPath();

 private:
  std::pair<std::string, Error> program() const;
  std::string program_;
};

}  // namespace vc::gui
