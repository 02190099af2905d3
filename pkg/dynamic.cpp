/*
 * Adds pairs to a running engine and removes them from it. AddPair validates a PairSpec, expands
 * it into Configs and, when the engine is live, starts them with staggered delays. RemovePair and
 * removePairCo take a pair's Configs out under mu, cancel the ones that were started, wait for
 * them to finish and then prune the shared services. A pair is identified by its mode and its two
 * base ids, so all Configs of one pair are found and removed together. The error values are shared
 * singletons that callers can match through wrapping.
 */
#include "pkg/dynamic.h"

#include "pkg/app.h"
#include "pkg/backoff.h"
#include "pkg/router.h"
#include "pkg/turncreds.h"

namespace vc {

// Each error is built once and returned by reference, so wrapping it with errorf's %w keeps the
// same value for callers to test against.
const Error& errPairExists() {
  static const Error e = newError("pair already exists");
  return e;
}

const Error& errPairNotFound() {
  static const Error e = newError("pair not found");
  return e;
}

const Error& errStartingOrStopping() {
  static const Error e = newError("app is starting or stopping");
  return e;
}

Error PairSpec::validate() const {
  // Mode and OfferSender accept only "host" or "client" and Connections must be at least 1. A
  // client pair needs Listen and a host pair needs Target.
  if (Mode != "host" && Mode != "client") return errorf("mode %q: want host or client", Mode);
  if (OfferSender != "host" && OfferSender != "client") return errorf("offer sender %q: want host or client", OfferSender);
  if (ClientID.empty() || PeerID.empty()) return newError("client id and peer id are required");
  if (Connections < 1) return errorf("connections %d: want at least 1", Connections);
  if (Mode == "client" && Listen.empty()) return newError("a client pair needs a listen address");
  if (Mode == "host" && Target.empty()) return newError("a host pair needs a target");
  return Error();
}

bool PairSpec::sameAs(const PairSpec& o) const {
  return Mode == o.Mode && ClientID == o.ClientID && PeerID == o.PeerID && Target == o.Target &&
         Listen == o.Listen && SigURL == o.SigURL && Connections == o.Connections && OfferSender == o.OfferSender;
}

pairID pairIDOf(const PairSpec& s) { return pairID{s.Mode, s.ClientID, s.PeerID}; }

// baseWireID strips the connection suffix from each id, so every Config built from one PairSpec
// maps to the same pairID as the spec itself.
pairID pairIDOf(const Config& c) { return pairID{c.Mode, baseWireID(c.ClientID), baseWireID(c.PeerID)}; }

Error App::AddPair(const std::string& mode, const std::string& clientID, const std::string& peerID,
                   const std::string& target, const std::string& listen, const std::string& sigURL,
                   int64_t connections, const std::string& offerSender, Duration stagger) {
  PairSpec desc{mode, clientID, peerID, target, listen, sigURL, connections, offerSender, stagger};
  if (Error err = desc.validate()) return errorf("add pair: %w", err);
  // The Configs are built before mu is taken, so a rejected duplicate only discards them.
  auto built = buildConfigs(mode, clientID, peerID, target, listen, sigURL, connections, offerSender);
  const pairID want = pairIDOf(desc);

  std::lock_guard<std::mutex> l(mu);
  for (const auto& c : Configs) {
    if (pairIDOf(*c) == want) return errorf("add pair %s/%s: %w", clientID, peerID, errPairExists());
  }
  // Before the engine runs, the Configs are only recorded; they start with the rest when the
  // engine starts.
  if (!running) {
    Configs.insert(Configs.end(), built.begin(), built.end());
    return Error();
  }
  // Between running and started, or while the engine is closing, the pair is refused rather than
  // left half started.
  if (!started || closing || ctx.done()) return errorf("add pair: %w", errStartingOrStopping());
  if (mode == "client") {
    // The client listener is set up before any Config is recorded, so a listen failure leaves
    // Configs unchanged.
    if (Error err = ensureListener(ctx, listen)) return err;
  }
  Configs.insert(Configs.end(), built.begin(), built.end());
  ensureServices(ctx, built);
  // Config j starts after j spacings plus a random part r from randomBelow(d.count()). With the
  // 400 ms default and r below d, Config 2 starts between 800 and 1200 ms.
  Duration d = stagger > Duration::zero() ? stagger : Duration(400ms);
  for (size_t j = 0; j < built.size(); j++) {
    Duration r(randomBelow(d.count()));
    startConfig(ctx, built[j], d * int64_t(j) + r);
  }
  return Error();
}

Error App::takePair(const std::string& mode, const std::string& client, const std::string& peer,
                    std::vector<Notify>& ends) {
  const pairID want{mode, client, peer};
  std::lock_guard<std::mutex> l(mu);
  vc::Configs matched, rest;
  // Every Config with a matching pair id goes to matched and the others stay in their order. An
  // absent pair reports errPairNotFound and changes nothing.
  for (auto& c : Configs) (pairIDOf(*c) == want ? matched : rest).push_back(c);
  if (matched.empty()) return errorf("remove pair %s/%s: %w", client, peer, errPairNotFound());
  Configs = std::move(rest);
  for (auto& c : matched) {
    // An endpoint that was never started has nothing to stop or wait for.
    if (c->runCtx == Context::background()) continue;
    // Cancelling runCtx asks the endpoint to stop. Its done notifier is handed back, so the caller
    // waits after mu has been released at return.
    c->runCtx.cancel();
    ends.push_back(c->done);
  }
  return Error();
}

Error App::RemovePair(const std::string& mode, const std::string& client, const std::string& peer) {
  std::vector<Notify> ends;
  if (Error err = takePair(mode, client, peer, ends)) return err;
  // Blocks the calling thread until every cancelled endpoint has finished, so pruneServices then
  // sees the Configs without the removed pair.
  for (auto& d : ends) d.waitBlocking();
  pruneServices();
  return Error();
}

awaitable<Error> App::removePairCo(std::string mode, std::string client, std::string peer) {
  std::vector<Notify> ends;
  if (Error err = takePair(mode, client, peer, ends)) co_return err;
  // The coroutine form awaits each done notifier instead of blocking a thread.
  for (auto& d : ends) co_await d.wait();
  pruneServices();
  co_return Error();
}

void App::ensureServices(const Context& runCtx, const vc::Configs& configs) {
  ensureReporters(runCtx, configs);
  if (auto tm = turnManagerNow()) {
    for (const auto& c : configs) tm->ensure(*c);
  }
}

void App::pruneServices() {
  // Key sets are rebuilt from the remaining Configs and each service keeps only the entries some
  // Config still needs, so a reporter, TURN entry or listener shared with another pair survives.
  vc::Configs snap = configsSnapshot();
  std::set<std::pair<std::string, std::string>> reporterKeys;
  std::set<turnKey> turnKeys;
  std::set<std::string> listenAddrs;
  std::set<vc::pairKey> pairKeys;
  for (const auto& c : snap) {
    if (!c->SigBaseURL.empty()) reporterKeys.emplace(c->SigBaseURL, baseWireID(c->ClientID));
    if (!c->SigBaseURL.empty()) turnKeys.insert(turnKeyOf(*c));
    if (c->Mode == "client" && !c->ListenTCPAddr.empty()) listenAddrs.insert(c->ListenTCPAddr);
    pairKeys.insert(c->pairKey());
  }
  pruneReporters(reporterKeys);
  if (auto tm = turnManagerNow()) tm->prune(turnKeys);
  pruneListeners(listenAddrs);
  // Entries of pairs whose key no remaining Config has are erased, under pairsMu.
  std::lock_guard<std::mutex> l(pairsMu);
  for (auto it = pairs.begin(); it != pairs.end();) {
    if (pairKeys.count(it->first)) {
      ++it;
    } else {
      it = pairs.erase(it);
    }
  }
}

}  // namespace vc
