/*
 * Validates TURN settings and issues short-lived TURN credentials. The username is an expiry time
 * in Unix seconds joined to an id. The password is a base64 HMAC-SHA1 of that username, keyed with
 * the shared secret. The credentials are then serialized as JSON, and turnIDAllowed decides which
 * ids qualify.
 */
#include "cmd/signaling-server/turn.h"

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "cmd/signaling-server/server.h"

namespace vcsig {

std::optional<std::string> readTurnSecretFile(const std::string& path, std::string& err, std::string& warn) {
  std::ifstream in(path);
  if (!in) {
    err = "cannot read TURN secret file " + path;
    return std::nullopt;
  }
  std::string line;
  // The first line with non-blank content becomes the secret, trimmed of spaces, tabs and CR. A
  // loose file mode only sets warn and does not fail the read.
  while (std::getline(in, line)) {
    auto b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    auto e = line.find_last_not_of(" \t\r");
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
      warn = "TURN secret file " + path + " can be read by other users";
    return line.substr(b, e - b + 1);
  }
  err = "TURN secret file " + path + " holds no secret";
  return std::nullopt;
}

std::string checkTurnOptions(const TurnOptions& o) {
  if (!o.enabled()) {
    // Returning an empty string means the options are valid.
    if (!o.urls.empty()) return "-turn-url needs -turn-secret-file (the secret the TURN server shares)";
    return std::string();
  }
  if (o.urls.empty()) return "-turn-secret-file needs at least one -turn-url to hand out";
  for (const auto& u : o.urls) {
    if (!(u.starts_with("turn:") || u.starts_with("turns:")) || u.find_first_of(" \t\r\n") != std::string::npos)
      return "invalid TURN URL " + escapeForLog(u) + " (want turn:host:port or turns:host:port)";
  }
  if (o.ttl < std::chrono::seconds(1)) return "-turn-ttl must be at least 1s";
  return std::string();
}

std::string turnPassword(std::string_view secret, std::string_view username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t macLen = 0;
  // If the HMAC fails, the password is an empty string.
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, secret.data(), secret.size(),
                 reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, sizeof mac, &macLen))
    return std::string();
  // Base64 needs 4 chars per 3 bytes, rounded up, plus the NUL that EVP_EncodeBlock writes. SHA1's
  // 20 bytes give 29, which is then trimmed to 28.
  std::string out(4 * ((macLen + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, int(macLen));
  out.resize(size_t(n));
  return out;
}

TurnCredentials mintTurnCredentials(const TurnOptions& o, std::string_view id, int64_t nowUnix) {
  TurnCredentials c;
  c.ttl = o.ttl.count();
  // With now 1000 and ttl 3600, the username is "4600:" followed by the id.
  c.username = std::to_string(nowUnix + c.ttl) + ":" + std::string(id);
  c.credential = turnPassword(o.secret, c.username);
  c.urls = o.urls;
  return c;
}

std::string turnCredentialsJSON(const TurnCredentials& c) {
  nlohmann::ordered_json j;
  j["username"] = c.username;
  j["credential"] = c.credential;
  j["ttl"] = c.ttl;
  j["urls"] = c.urls;
  // Invalid UTF-8 is replaced instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool turnIDAllowed(const std::set<std::string>& ids, const std::string& id) {
  // An empty set allows every id. Otherwise the id passes on an exact match, on a match of its
  // baseID, or if it equals an entry's baseID.
  if (ids.empty()) return true;
  if (ids.count(id) || ids.count(baseID(id))) return true;
  for (const auto& x : ids) {
    if (baseID(x) == id) return true;
  }
  return false;
}

}  // namespace vcsig
