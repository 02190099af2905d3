// The command line of tolvar-client: flags, their parsing and how they configure an engine.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/app.h"

namespace vc::cli {

// What the command line asks for, besides the engine settings it writes into the App.
struct Options {
  std::string mode = "client";
  std::string id;
  std::string peer;
  std::string sig;
  std::string token;
  std::string tokenFile;
  std::string listen;
  std::string target;
  int64_t count = 1;
  std::string offerSender = "client";
  std::string logLevel = "info";
  std::string turnCredentialFile;
  bool help = false;
  bool version = false;
};

// One flag: its name (without dashes), a value placeholder for the usage text ("" for a
// boolean flag), the usage line, and the setter that checks and stores a value.
struct Flag {
  std::string name;
  std::string arg;
  std::string usage;
  std::function<Error(const std::string&)> set;
  bool isBool() const { return arg.empty(); }
};

class CommandLine {
 public:
  // Flags write into o and app; both must outlive the CommandLine.
  CommandLine(Options& o, App& app);

  // Reads the arguments (without the program name). Flags take one or two dashes and
  // "-name value" or "-name=value"; boolean flags take "-name" or "-name=true|false".
  Error parse(const std::vector<std::string>& args);
  // Checks the combination of flags and fills what comes from files or the environment
  // (getenv is injectable for tests).
  Error finish(const std::function<const char*(const char*)>& getenv);
  // The usage text.
  std::string usage() const;

 private:
  Options& o_;
  App& app_;
  std::vector<Flag> flags_;
  const Flag* find(const std::string& name) const;
};

// Environment variables read for secrets that should not appear in the process list.
inline constexpr const char* kTokenEnv = "VARNEL_TOKEN";
inline constexpr const char* kTurnCredentialEnv = "VARNEL_TURN_CREDENTIAL";

}  // namespace vc::cli
