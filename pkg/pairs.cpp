/*
 * Keeps one shared pairState per pair key in the map guarded by pairsMu. pairFor and pairStateFor
 * create the entry on first use, lookupPair only finds it, and resetPairs drops every entry.
 */
#include "pkg/pairs.h"

#include "pkg/app.h"
#include "pkg/router.h"

namespace vc {

// A host puts its own id first and a client puts its peer's first, so both ends derive the same
// key.
pairKey pairKeyOf(const Config& c) {
  if (c.Mode == "host") return pairKey{baseWireID(c.ClientID), baseWireID(c.PeerID)};
  return pairKey{baseWireID(c.PeerID), baseWireID(c.ClientID)};
}

std::shared_ptr<pairState> App::pairFor(const Config& c) {
  auto k = c.pairKey();
  return pairStateFor(k.host, k.client);
}

std::shared_ptr<pairState> App::pairStateFor(const std::string& host, const std::string& client) {
  std::lock_guard<std::mutex> l(pairsMu);
  pairKey k{host, client};
  auto& slot = pairs[k];
  if (!slot) slot = std::make_shared<pairState>(k);
  return slot;
}

std::shared_ptr<pairState> App::lookupPair(const std::string& host, const std::string& client) {
  std::lock_guard<std::mutex> l(pairsMu);
  auto it = pairs.find(pairKey{host, client});
  return it == pairs.end() ? nullptr : it->second;
}

void App::resetPairs() {
  std::lock_guard<std::mutex> l(pairsMu);
  pairs.clear();
}

}  // namespace vc
