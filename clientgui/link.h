// Connection links: every shape the service's panel hands out (the varnelcore:// URL and
// the older tolvar:// one, the panel's client command line, its JSON config, or a file
// holding one of them) is parsed into one normalised Link, and a Link is written back as
// its canonical varnelcore:// URL.
//
// The token is a secret: no error message of this file ever contains it.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace vc::gui {

inline constexpr std::string_view defaultListen = "127.0.0.1:27777";
inline constexpr int64_t defaultCount = 8;
inline constexpr int64_t maxCount = 64;

// What the page may see of a link: everything but the token.
struct View {
  std::string ClientID;  // "client_id"
  std::string HostID;    // "host_id"
  std::string SigURL;    // "sig_url"
  std::string Listen;    // "listen"
  std::string Mode;      // "mode", always written
  int64_t Count = 0;     // "count"

  friend bool operator==(const View&, const View&) = default;
};

// One connection: a plain value, copied freely.
struct Link {
  std::string ClientID;  // "client_id": this machine's own base id
  std::string HostID;    // "host_id": the other endpoint's base id
  std::string SigURL;    // "sig_url": signaling base URL, no trailing "/" once normalised
  std::string Listen;    // "listen": loopback host:port
  std::string Mode;      // "mode": "proxy" or "local"; left out of JSON when empty
  std::string Token;     // "token": signaling bearer token (secret)
  int64_t Count = 0;     // "count": parallel connections, 1..64 once normalised

  bool Local() const { return Mode == "local"; }

  // Trims, fills defaults, clamps the count and checks the record, in place. Stops at the
  // first failure (the record may then be partly rewritten).
  Error normalize();

  // The canonical form "varnelcore://connect?i=..&p=..&s=..&l=..&c=..&t=..[&m=local]",
  // token included.
  std::string URL() const;

  View view() const { return View{ClientID, HostID, SigURL, Listen, Mode, Count}; }

  friend bool operator==(const Link&, const Link&) = default;
};

// Reads any accepted shape; every link it returns has passed normalize().
std::pair<Link, Error> ParseImport(std::string_view text);

// The contents of the file that text names, trimmed, when text is a usable path of a
// regular file of at most 1 MiB; nullopt otherwise (then text is parsed as it stands).
std::optional<std::string> readImportFile(std::string_view text);

// One parser per shape; each ends with normalize().
std::pair<Link, Error> parseLink(std::string_view text);
std::pair<Link, Error> parseCommand(std::string_view text);
std::pair<Link, Error> parseJSONConfig(std::string_view bytes);

// The loopback check of a listen address (host:port).
Error checkListen(std::string_view address);

// White space at both ends removed (ASCII and the other Unicode white-space characters,
// as pasted text may carry them).
std::string_view trimWhite(std::string_view s);

// The JSON library's message for e, without its "[json.exception...] " tag and without the
// echo of the input it may end with ("; last read: ..."), which can hold a token.
std::string jsonErrorText(const std::exception& e);

// JSON forms. A Link is written with its keys in field order, "mode" left out when
// empty; a View always writes "mode". Reading a Link takes the keys it knows (null
// leaves a field unset, other keys are ignored) and throws nlohmann::json exceptions on
// wrong types.
void to_json(nlohmann::json& j, const Link& l);
void to_json(nlohmann::ordered_json& j, const Link& l);
void from_json(const nlohmann::json& j, Link& l);
void to_json(nlohmann::json& j, const View& v);
void to_json(nlohmann::ordered_json& j, const View& v);

}  // namespace vc::gui
