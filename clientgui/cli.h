// The command line of tolvar-gui.
//
// Flags take one or two dashes, "-name value" or "-name=value"; a boolean flag alone means
// true and takes a value only with "=" ("-open=false"); parsing stops at the first argument
// that is not a flag (or after "--"), and the remaining arguments are positional.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace vc::gui {

struct guiOptions {
  std::string listen = "127.0.0.1:0";
  bool open = true;
  std::string link;
  bool connect = false;
  bool noTray = false;
  std::string data;
  bool resetProxy = false;
  bool version = false;
  bool help = false;
  // Single-machine runs and tests: the engines' STUN servers ("" for none) and loopback-only
  // ICE candidates.
  std::optional<std::vector<std::string>> stun;
  bool iceLoopbackOnly = false;
  std::vector<std::string> positional;
};

// Parses the arguments (without the program name). An error is a command-line error (exit 2).
Error parseCommandLine(const std::vector<std::string>& args, guiOptions& out);

// The list of flags with their help texts and defaults.
std::string usageText();

}  // namespace vc::gui
