// Pairs added to and removed from a running engine: the pair description, its identity and
// the errors callers tell apart.
#pragma once

#include <string>

#include "base/errors.h"
#include "base/text.h"

namespace vc {

class Config;

// One desired pair: all connections of one client/host pairing, seen from this engine.
struct PairSpec {
  std::string Mode;         // "host" or "client": this engine's role
  std::string ClientID;     // this engine's own base id
  std::string PeerID;       // the other side's base id
  std::string Target;       // host: address to dial, or "proxy"
  std::string Listen;       // client: local listen address
  std::string SigURL;       // signaling server base URL
  int64_t Connections = 0;  // parallel connections (Configs)
  std::string OfferSender;  // "host" or "client"
  Duration Stagger{0};      // spacing of the Configs' starts; zero: 400 ms

  Error validate() const;
  // Field by field, Stagger left out.
  bool sameAs(const PairSpec& o) const;
};

// The identity of a pair: the engine's role and the two base ids.
struct pairID {
  std::string mode;
  std::string client;
  std::string peer;
  std::string String() const { return mode + "/" + client + "/" + peer; }
  friend bool operator==(const pairID&, const pairID&) = default;
  friend auto operator<=>(const pairID&, const pairID&) = default;
};

pairID pairIDOf(const PairSpec& s);
// The pair an existing endpoint belongs to (connection suffixes stripped).
pairID pairIDOf(const Config& c);

const Error& errPairExists();        // "pair already exists"
const Error& errPairNotFound();      // "pair not found"
const Error& errStartingOrStopping();  // "app is starting or stopping"

}  // namespace vc
