// Remote ICE candidates are bounded: per ICE generation of a session and per offer waiting to be
// taken; a peer that sends more has the rest dropped with one warning, not one per candidate.
// A new ICE generation starts both lists afresh.
#include <gtest/gtest.h>

#include <mutex>

#include "pkg/app.h"
#include "pkg/router.h"
#include "pkg/session.h"
#include "tests/pkg/fixture.h"

using namespace vc;

namespace {

using Lines = vctest::LogLines;

// n distinct candidates, numbered from first.
std::vector<ICECandidateInit> candidates(size_t first, size_t n) {
  std::vector<ICECandidateInit> v;
  for (size_t i = first; i < first + n; i++) {
    v.push_back({"candidate:" + std::to_string(i) + " 1 udp 2130706431 10.0.0.1 " + std::to_string(10000 + i) +
                     " typ host generation 0",
                 "0", 0, std::nullopt});
  }
  return v;
}

struct Fixture {
  App app;
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  std::shared_ptr<Config> cfg;
  Context engine = Context::withCancel(Context::background());
  Fixture(const std::string& mode) {
    app.CoreCallback = log;
    cfg = app.buildConfigs(mode, "box", "laptop", "127.0.0.1:9", "", "http://sig", 1, "client")[0];
  }
  ~Fixture() { engine.cancel(); }
};

}  // namespace

TEST(RemoteCandidates, BoundedPerGenerationWithOneWarning) {
  Fixture f("host");
  auto s = std::make_shared<session>(*f.cfg, f.engine, "s1");
  size_t handed = 0;
  s->addRemoteCandidate = [&](const ICECandidateInit&) {
    handed++;
    return Error();
  };

  // Before the remote description: held, up to the bound.
  s->applyRemoteCandidates(candidates(0, 100));
  s->applyRemoteCandidates(candidates(0, 300));  // the first 100 again, then 200 new ones
  EXPECT_EQ(s->heldRemoteCandidates().size(), maxRemoteCandidates);
  s->markRemoteDescriptionSet();
  EXPECT_EQ(handed, maxRemoteCandidates);
  EXPECT_TRUE(s->heldRemoteCandidates().empty());

  // More in the same generation: dropped. Repeats of kept ones are still no news.
  for (int i = 0; i < 20; i++) s->applyRemoteCandidates(candidates(1000 + 50 * i, 50));
  s->applyRemoteCandidates(candidates(0, 10));
  EXPECT_EQ(handed, maxRemoteCandidates);
  EXPECT_EQ(f.log->count("[WARN] laptop_t01@box_t01 peer sent more ICE candidates than kept (128 per ICE generation"),
            1u);

  // A new ICE generation (a restart): a fresh bound, keys of the old one forgotten.
  s->holdRemoteCandidates();
  s->applyRemoteCandidates(candidates(5000, 10));
  s->markRemoteDescriptionSet();
  EXPECT_EQ(handed, maxRemoteCandidates + 10);
  s->applyRemoteCandidates(candidates(6000, 500));
  EXPECT_EQ(handed, 2 * maxRemoteCandidates);
  EXPECT_EQ(f.log->count("peer sent more ICE candidates"), 1u) << "one warning per session";
}

TEST(RemoteCandidates, OverLongLinesAreDropped) {
  Fixture f("host");
  auto s = std::make_shared<session>(*f.cfg, f.engine, "s1");
  size_t handed = 0;
  s->addRemoteCandidate = [&](const ICECandidateInit&) {
    handed++;
    return Error();
  };
  s->markRemoteDescriptionSet();
  auto list = candidates(0, 2);
  list[1].candidate += std::string(maxCandidateLine, 'x');
  s->applyRemoteCandidates(list);
  EXPECT_EQ(handed, 1u);
  EXPECT_EQ(f.log->count("peer sent more ICE candidates"), 1u);
}

TEST(RemoteCandidates, PendingOfferKeepsABoundedList) {
  Fixture f("host");
  auto r = std::make_shared<router>(*f.cfg);
  Signal offer;
  offer.Type = "offer";
  offer.SDP = SessionDescription{"offer", "v=0\r\n"};
  offer.From = "laptop_t01";
  offer.To = "box_t01";
  offer.Session = "0123456789abcdef";
  r->dispatch(offer);
  ASSERT_TRUE(r->pending);

  for (int i = 0; i < 40; i++) {
    Signal c;
    c.Type = "candidates";
    c.Session = offer.Session;
    c.Candidates = candidates(0, 25 * size_t(i + 1));  // the whole list so far, as peers send it
    r->dispatch(c);
  }
  EXPECT_EQ(r->pending->cands.size(), maxRemoteCandidates);
  EXPECT_EQ(r->pending->candSet.size(), maxRemoteCandidates);
  EXPECT_EQ(r->pending->cands.front().candidate, candidates(0, 1)[0].candidate) << "the first ones are kept";
  EXPECT_EQ(f.log->count("[WARN] laptop_t01@box_t01 peer sent more ICE candidates than kept for its offer"), 1u);

  // Candidates of another session are not kept at all.
  Signal other;
  other.Type = "candidates";
  other.Session = "fedcba9876543210";
  other.Candidates = candidates(9000, 10);
  r->dispatch(other);
  EXPECT_EQ(r->pending->cands.size(), maxRemoteCandidates);
}

TEST(LocalCandidates, ANewGenerationStartsTheListAfresh) {
  Fixture f("client");
  auto s = std::make_shared<session>(*f.cfg, f.engine, "s1");
  rtc::IceCandidate c;
  c.foundation = "1";
  c.protocol = "udp";
  c.priority = 1;
  c.address = "127.0.0.1";
  for (uint16_t p = 1; p <= 3; p++) {
    c.port = p;
    s->handleICECandidate(c);
  }
  EXPECT_EQ(s->localCandidates().size(), 3u);
  s->resetGathering();  // an ICE restart: the stack reports every candidate again
  EXPECT_TRUE(s->localCandidates().empty());
  c.ufrag = "new";
  s->handleICECandidate(c);
  ASSERT_EQ(s->localCandidates().size(), 1u);
  EXPECT_NE(s->localCandidates()[0].candidate.find("ufrag new"), std::string::npos);
}
