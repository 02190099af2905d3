/*
 * Parses the argument list into guiOptions using one table of flag definitions, and prints the
 * same table as help text. Each table entry pairs a flag name with a setter closure that writes
 * one guiOptions member. parseCommandLine looks the entry up by name and passes it the value text.
 * usageText walks the entries in table order. Both reach the table through flags(), which builds
 * it on the first call.
 */
#include "clientgui/cli.h"

#include <functional>

#include "base/text.h"

namespace vc::gui {

namespace {

// isBool decides whether the flag alone means true and whether the next argument can ever be taken
// as its value. set stores the value text and returns a non-empty Error when it rejects the text.
struct flagDef {
  const char* name;
  bool isBool;
  const char* usage;
  const char* def;  // shown as the default; nullptr for none
  std::function<Error(guiOptions&, const std::string&)> set;
};

// Returns {value, recognised}. Any spelling outside the twelve listed, such as "yes" or "", gives
// {false, false}.
std::pair<bool, bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return {true, true};
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return {false, true};
  return {false, false};
}

// Splits on commas and drops items that are empty after trimming, so " a, ,b " gives {"a","b"} and
// "" gives an empty list. The loop runs while start <= size, so a trailing comma yields one last
// empty item, which is skipped.
std::vector<std::string> splitList(const std::string& v) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    std::string item(trimSpace(std::string_view(v).substr(start, comma == std::string::npos ? std::string::npos
                                                                                            : comma - start)));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

const std::vector<flagDef>& flags() {
  auto text = [](std::string guiOptions::*f) {
    return [f](guiOptions& o, const std::string& v) {
      o.*f = v;
      return Error();
    };
  };
  auto boolean = [](bool guiOptions::*f) {
    return [f](guiOptions& o, const std::string& v) {
      auto [b, ok] = parseBool(v);
      if (!ok) return newError("parse error");
      o.*f = b;
      return Error();
    };
  };
  // The closures are created on the first call only. The defaults shown for listen and open are
  // only text for usageText; the values actually used are the guiOptions member initialisers.
  static const std::vector<flagDef> list = {
      {"connect", true, "Connect immediately on start, even without -link", nullptr, boolean(&guiOptions::connect)},
      {"data", false, "Directory for the profile and settings (default: the user config directory)", nullptr,
       text(&guiOptions::data)},
      {"ice-loopback-only", true,
       "Single-machine runs and tests: gather loopback ICE candidates only, never the machine's other addresses",
       nullptr, boolean(&guiOptions::iceLoopbackOnly)},
      {"link", false, "Connection link (or a .varnel/.json file) to import and connect to", nullptr,
       text(&guiOptions::link)},
      {"listen", false, "Address for the built-in web UI (loopback only; port 0 picks a free port)", "127.0.0.1:0",
       text(&guiOptions::listen)},
      {"no-tray", true, "Do not show the tray icon", nullptr, boolean(&guiOptions::noTray)},
      {"open", true, "Open the web UI in the browser on start", "true", boolean(&guiOptions::open)},
      {"reset-proxy", true, "Remove the system proxy this app set, then exit", nullptr,
       boolean(&guiOptions::resetProxy)},
      {"stun", false,
       "STUN servers of the connection, comma-separated; \"\" for none (default: the built-in public server)",
       nullptr,
       [](guiOptions& o, const std::string& v) {
         // Any value, even "", replaces the optional with a list, so "-stun=" stores an empty list
         // rather than leaving stun unset.
         o.stun = splitList(v);
         return Error();
       }},
      {"version", true, "Print the version and exit", nullptr, boolean(&guiOptions::version)},
  };
  return list;
}

}  // namespace

Error parseCommandLine(const std::vector<std::string>& args, guiOptions& out) {
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-", or any argument that does not start with '-', ends flag parsing; it and
    // everything after it become positional.
    if (a.size() < 2 || a[0] != '-') break;
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (a == "--") {
      i++;
      break;
    }
    // Rejects a third dash or an empty name, as in "---open" or "-=1".
    if (body.empty() || body[0] == '-' || body[0] == '=') return errorf("bad flag syntax: %s", a);
    std::string name = body, value;
    bool hasValue = false;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      out.help = true;
      continue;
    }
    const flagDef* f = nullptr;
    for (auto& d : flags())
      if (name == d.name) f = &d;
    if (!f) return errorf("flag provided but not defined: -%s", name);
    if (f->isBool) {
      // A boolean flag given alone never takes the next argument: "-open false" sets open to true
      // and leaves "false" positional.
      if (!hasValue) value = "true";
      if (f->set(out, value)) return errorf("invalid boolean value %q for -%s: parse error", value, name);
      continue;
    }
    if (!hasValue) {
      // The next argument becomes the value even when it starts with '-', so "-data -x" sets data
      // to "-x".
      if (i + 1 >= args.size()) return errorf("flag needs an argument: -%s", name);
      value = args[++i];
    }
    if (Error err = f->set(out, value)) return errorf("invalid value %q for flag -%s: %v", value, name, err);
  }
  out.positional.assign(args.begin() + ptrdiff_t(i), args.end());
  return Error();
}

std::string usageText() {
  std::string s = "Usage of tolvar-gui:\n";
  for (auto& f : flags()) {
    s += strf("  -%s", f.name);
    if (!f.isBool) s += " string";
    s += strf("\n    \t%s", f.usage);
    // String defaults go through %q and boolean ones through %s. Entries with a null def show no
    // default.
    if (f.def) s += f.isBool ? strf(" (default %s)", f.def) : strf(" (default %q)", f.def);
    s += "\n";
  }
  s += "  -h, -help\n    \tPrint this list and exit\n";
  return s;
}

}  // namespace vc::gui
