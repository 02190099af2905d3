// TURN credentials minted by the signaling server for a TURN server that shares a secret with
// it (the time-limited form: the username is "<expiry unix time>:<id>", the password is the
// base64 of HMAC-SHA1(secret, username); the TURN server checks both and refuses the
// credentials once the expiry time has passed).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vcsig {

struct TurnOptions {
  // The shared secret; empty: the server hands out no credentials (404).
  std::string secret;
  // The TURN URLs handed out with the credentials.
  std::vector<std::string> urls;
  // Lifetime of minted credentials.
  std::chrono::seconds ttl = std::chrono::hours(1);

  bool enabled() const { return !secret.empty(); }
};

struct TurnCredentials {
  std::string username;
  std::string credential;
  int64_t ttl = 0;  // seconds
  std::vector<std::string> urls;
};

// Reads the secret: the first line that is not blank, without surrounding blanks. nullopt
// with err set when the file cannot be read or holds no secret; warn is set when the file
// can be read by other users.
std::optional<std::string> readTurnSecretFile(const std::string& path, std::string& err, std::string& warn);

// Checks the options before the server starts: an error text, empty when they are usable.
std::string checkTurnOptions(const TurnOptions& o);

// base64(HMAC-SHA1(secret, username)).
std::string turnPassword(std::string_view secret, std::string_view username);

// Credentials for id, valid from nowUnix for the configured lifetime.
TurnCredentials mintTurnCredentials(const TurnOptions& o, std::string_view id, int64_t nowUnix);

// {"username":...,"credential":...,"ttl":...,"urls":[...]}
std::string turnCredentialsJSON(const TurnCredentials& c);

// Whether a token bound to ids may fetch the credentials of id (a base id): id itself, its
// base id, or the base id of one of its connection ids is among them. No ids: any id.
bool turnIDAllowed(const std::set<std::string>& ids, const std::string& id);

}  // namespace vcsig
