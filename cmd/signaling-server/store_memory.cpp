// The memory store: every mailbox, revocation and contact in this process, charged against
// one memory budget (Options::maxTotalBytes).
#include <list>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "cmd/signaling-server/store.h"

namespace vcsig {

namespace {

using Clock = std::chrono::steady_clock;

// One queued payload and the steady-clock time it was enqueued. Both put and putBack stamp it with
// Clock::now(), and dropExpired ages it from that moment.
struct Message {
  std::string payload;
  Clock::time_point at;
};

// A list rather than a deque: an empty list allocates nothing, and most mailboxes are empty
// (a receive waiting on them).
struct Mailbox {
  std::list<Message> q;
  // Sum of the payload sizes in q, checked against mailboxMaxBytes. The messageCost overhead
  // charged to stateBytes is not included here.
  size_t bytes = 0;
  // Receives between beginWait and endWait. While it is nonzero, eraseIfEmpty and sweep keep the
  // mailbox even when q is empty.
  size_t waiters = 0;
};

// Memory charged to the state budget. Each figure covers the allocations of one entry with
// glibc's overheads and the hash tables' buckets, rounded up.
size_t messageCost(size_t payloadSize) { return payloadSize + 128; }
// Example: id "abc" is charged 256 + 6 = 262 bytes.
size_t mailboxCost(const std::string& id) { return 256 + 2 * id.size(); }
// Example: ids "ab" and "cde" are charged 384 + 2 * 5 = 394 bytes.
size_t contactCost(const std::string& a, const std::string& b) { return 384 + 2 * (a.size() + b.size()); }

// Two ids that exchanged a payload, kept so that a revocation can notify the partners.
struct Contact {
  std::string a, b;
  Clock::time_point at;
};

// No method here ever co_awaits, so each awaitable runs to completion in one step on the
// io_context thread. Nothing can interleave between a check and the change that follows it.
class MemoryStore final : public Store {
 public:
  // opts is kept as a reference, so the Options passed in must outlive the store.
  MemoryStore(asio::io_context& ioc, const Options& o, LogFn log) : opts(o), log(std::move(log)), sweeper(ioc) {}

  void start() override {
    // The sweep interval is a quarter of ttl, at most 5 s and at least 10 ms. Example: ttl 60 s
    // gives 15 s, which is capped to 5 s. Example: ttl 20 ms gives 5 ms, which is raised to 10 ms.
    Duration every = std::min<Duration>(opts.ttl / 4, std::chrono::seconds(5));
    if (every < std::chrono::milliseconds(10)) every = std::chrono::milliseconds(10);
    sweepEvery = every;
    armSweep();
  }

  void stop() override {
    // stopped is set before cancel, so a sweep handler that is already queued returns without
    // arming again.
    stopped = true;
    sweeper.cancel();
  }

  asio::awaitable<PutStatus> put(const std::string& from, const std::string& to, std::string payload) override {
    // The sender is checked first, so when both ids are revoked the result is senderRevoked.
    if (isRevoked(from)) co_return PutStatus::senderRevoked;
    if (isRevoked(to)) co_return PutStatus::recipientRevoked;
    PutStatus st = putOne(to, payload);
    // Only an accepted payload records a contact.
    if (st == PutStatus::ok) noteContact(from, to);
    co_return st;
  }

  asio::awaitable<TakeResult> take(const std::string& id) override {
    TakeResult r;
    if (isRevoked(id)) {
      r.kind = TakeResult::revoked;
      co_return r;
    }
    auto it = boxes.find(id);
    if (it == boxes.end()) co_return r;
    Mailbox& b = it->second;
    // Expired entries are dropped first, so the front is the oldest unexpired payload. A missing
    // mailbox yields empty without being created.
    dropExpired(b, Clock::now());
    if (!b.q.empty()) {
      size_t n = b.q.front().payload.size();
      r.kind = TakeResult::found;
      r.payload = std::move(b.q.front().payload);
      // In this store the entry is just a copy of the payload, with no timestamp.
      r.entry = r.payload;
      b.bytes -= n;
      totalBytes -= n;
      stateBytes -= messageCost(n);
      queued--;
      b.q.pop_front();
    }
    // A mailbox drained by this take is forgotten unless a receive still waits on it.
    eraseIfEmpty(id);
    co_return r;
  }

  asio::awaitable<void> putBack(const std::string& id, std::string entry) override {
    // This skips both the mailbox bounds and the state budget. Only createBox may add a charge,
    // for a mailbox that no longer exists.
    enqueue(createBox(id), std::move(entry), true);
    if (onArrival) onArrival(id);
    co_return;
  }

  asio::awaitable<std::optional<size_t>> revoke(const std::string& peer) override {
    revoked.insert(peer);
    // The peer matches a contact id exactly or by base id. A partner that matches the peer itself
    // is not notified, and the set sends each partner one notice.
    auto matches = [&](const std::string& id) { return id == peer || baseID(id) == peer; };
    std::set<std::string> notify;
    for (const auto& c : contactList) {
      if (matches(c.a) && !matches(c.b)) notify.insert(c.b);
      if (matches(c.b) && !matches(c.a)) notify.insert(c.a);
    }
    size_t n = 0;
    for (const auto& q : notify) {
      std::string payload = revokeNotice(q, peer);
      // Notices go through putOne, so they obey the bounds and the budget. They skip the
      // revocation checks and record no contact. Only notices that are accepted are counted.
      if (putOne(q, payload) == PutStatus::ok) {
        n++;
      } else {
        log("WARN", "revoke of " + escapeForLog(peer) + ": mailbox " + escapeForLog(q) + " is full, not notified");
      }
    }
    co_return n;
  }

  // Only the exact string that was revoked is removed. Unrevoking a wire id leaves a revocation of
  // its base id in force.
  asio::awaitable<std::optional<bool>> unrevoke(const std::string& id) override { co_return revoked.erase(id) > 0; }

  bool beginWait(const std::string& id) override {
    auto it = boxes.find(id);
    if (it == boxes.end()) {
      // Waiting needs the mailbox: a new one must fit in the budget like any other state.
      if (stateBytes + mailboxCost(id) > opts.maxTotalBytes) return false;
      it = boxes.try_emplace(id).first;
      stateBytes += mailboxCost(id);
    }
    it->second.waiters++;
    return true;
  }

  void endWait(const std::string& id) override {
    auto it = boxes.find(id);
    if (it == boxes.end()) return;
    // This guards against going below zero when endWait has no matching beginWait.
    if (it->second.waiters) it->second.waiters--;
    eraseIfEmpty(id);
  }

  void fill(Stats& st) const override {
    st.contacts = contactList.size();
    st.memoryBytes = stateBytes;
    st.queued = queued;
    st.queuedBytes = totalBytes;
    st.mailboxes = boxes.size();
  }

  std::string describe() const override { return "mailboxes in memory"; }

 private:
  const Options& opts;
  LogFn log;
  asio::steady_timer sweeper;
  Duration sweepEvery{};
  bool stopped = false;

  std::unordered_map<std::string, Mailbox> boxes;
  size_t totalBytes = 0;  // payload bytes queued
  size_t stateBytes = 0;  // messages, mailboxes and contacts, as charged
  uint64_t queued = 0;

  // Who talked to whom, one entry per unordered pair, the least recently used first.
  std::list<Contact> contactList;
  std::unordered_map<std::string, std::list<Contact>::iterator> contactIndex;
  size_t contactBytes = 0;
  std::set<std::string> revoked;

  size_t contactBudget() const { return opts.maxTotalBytes / 4; }

  // An id is revoked when either its wire form or its base id was revoked.
  bool isRevoked(const std::string& id) const { return revoked.count(id) || revoked.count(baseID(id)); }

  void popFront(Mailbox& b) {
    size_t n = b.q.front().payload.size();
    b.bytes -= n;
    totalBytes -= n;
    stateBytes -= messageCost(n);
    queued--;
    b.q.pop_front();
  }

  // The comparison is strict, so a message exactly ttl old survives. The loop stops at the first
  // front entry that has not expired.
  void dropExpired(Mailbox& b, Clock::time_point now) {
    while (!b.q.empty() && now - b.q.front().at > opts.ttl) popFront(b);
  }

  Mailbox& createBox(const std::string& id) {
    auto [it, fresh] = boxes.try_emplace(id);
    if (fresh) stateBytes += mailboxCost(id);
    return it->second;
  }

  // Forgets the mailbox of id when it holds nothing and nobody waits on it.
  void eraseIfEmpty(const std::string& id) {
    auto it = boxes.find(id);
    if (it == boxes.end() || !it->second.q.empty() || it->second.waiters) return;
    stateBytes -= mailboxCost(it->first);
    boxes.erase(it);
  }

  void enqueue(Mailbox& b, std::string payload, bool front) {
    b.bytes += payload.size();
    totalBytes += payload.size();
    stateBytes += messageCost(payload.size());
    queued++;
    if (front) {
      b.q.push_front(Message{std::move(payload), Clock::now()});
    } else {
      b.q.push_back(Message{std::move(payload), Clock::now()});
    }
  }

  PutStatus putOne(const std::string& id, std::string& payload) {
    auto now = Clock::now();
    auto it = boxes.find(id);
    Mailbox* b = it == boxes.end() ? nullptr : &it->second;
    if (b) dropExpired(*b, now);
    // Example: with mailboxMaxMessages 256, the 257th queued payload is refused even when it is
    // tiny.
    if (b && (b->q.size() >= opts.mailboxMaxMessages || b->bytes + payload.size() > opts.mailboxMaxBytes))
      return PutStatus::full;
    // The mailbox cost is included only when this send would create the mailbox.
    size_t need = messageCost(payload.size()) + (b ? 0 : mailboxCost(id));
    if (stateBytes + need > opts.maxTotalBytes) {
      // dropExpired may have emptied an existing mailbox. Erasing it here keeps the refusal from
      // leaving a charged, empty box behind.
      if (b) eraseIfEmpty(id);
      return PutStatus::overloaded;
    }
    // payload is moved from only on success; on refusal the caller's string is untouched.
    enqueue(b ? *b : createBox(id), std::move(payload), false);
    if (onArrival) onArrival(id);
    return PutStatus::ok;
  }

  // The pair is ordered, so (a, b) and (b, a) share one key and one entry.
  static std::string contactKey(const std::string& a, const std::string& b) {
    // Ids hold no control characters, so a line break separates them unambiguously.
    return a < b ? a + '\n' + b : b + '\n' + a;
  }

  void forgetOldestContact() {
    auto& c = contactList.front();
    contactBytes -= contactCost(c.a, c.b);
    stateBytes -= contactCost(c.a, c.b);
    contactIndex.erase(contactKey(c.a, c.b));
    contactList.pop_front();
  }

  void noteContact(const std::string& a, const std::string& b) {
    auto now = Clock::now();
    std::string key = contactKey(a, b);
    if (auto it = contactIndex.find(key); it != contactIndex.end()) {
      it->second->at = now;
      // Moving the entry to the end marks it as most recently used, and its cost is unchanged. The
      // list therefore stays ordered by at, oldest first.
      contactList.splice(contactList.end(), contactList, it->second);
      return;
    }
    size_t cost = contactCost(a, b);
    // A single contact costlier than the whole contact budget is never kept, so it cannot empty
    // the list.
    if (cost > contactBudget()) return;
    while (!contactList.empty() && contactBytes + cost > contactBudget()) forgetOldestContact();
    contactList.push_back(Contact{a, b, now});
    contactIndex.emplace(std::move(key), std::prev(contactList.end()));
    contactBytes += cost;
    stateBytes += cost;
  }

  // Every mailbox is scanned. Contacts are trimmed only from the front, which works because the
  // list is ordered by last use.
  void sweep() {
    auto now = Clock::now();
    for (auto it = boxes.begin(); it != boxes.end();) {
      dropExpired(it->second, now);
      if (it->second.q.empty() && !it->second.waiters) {
        stateBytes -= mailboxCost(it->first);
        it = boxes.erase(it);
      } else {
        ++it;
      }
    }
    while (!contactList.empty() && now - contactList.front().at > opts.contactTTL) forgetOldestContact();
  }

  void armSweep() {
    if (stopped) return;
    sweeper.expires_after(sweepEvery);
    // On cancellation ec is set and the handler returns before it reads any member.
    sweeper.async_wait([this](const boost::system::error_code& ec) {
      if (ec || stopped) return;
      sweep();
      armSweep();
    });
  }
};

}  // namespace

// opts is bound by reference inside the store, so it must outlive the returned object.
std::unique_ptr<Store> makeMemoryStore(asio::io_context& ioc, const Options& opts, Store::LogFn log) {
  return std::make_unique<MemoryStore>(ioc, opts, std::move(log));
}

}  // namespace vcsig
