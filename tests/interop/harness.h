// Interop harness: three kinds of WebRTC peer behind one interface, so that every scenario
// runs the same way against pion (a child process speaking JSON lines), headless Chromium
// (a page on a loopback HTTP server of this process) and our own stack.
//
// Every peer takes the same JSON messages:
//   signaling   {"type":"offer"|"answer","sdp":..}, {"type":"candidate",..}, {"type":"end"}
//   commands    {"cmd":"open"|"offer"|"mode"|"send"|"sendmsg"|"report"|"close"|"quit",..}
// and reports events ({"event":"ice"|"open"|"datachannel"|"message"|"received"|"sent"|
// "report"|"closed"|"error",..}) into its EventLog. Signaling it produces goes to the
// function set with onSignal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vc::interop {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Events of one peer, in arrival order. waitFor consumes the first event that matches.
class EventLog {
 public:
  explicit EventLog(std::string name) : name_(std::move(name)) {}
  void push(json ev);
  // The first unconsumed event matching pred, waiting up to timeout. An "error" event of the
  // peer ends the wait at once (nullopt), as does the timeout.
  std::optional<json> waitFor(const std::function<bool(const json&)>& pred,
                              std::chrono::milliseconds timeout);
  std::optional<json> waitEvent(const std::string& event, const std::string& label,
                                std::chrono::milliseconds timeout);
  // Errors the peer reported, and the whole log as text (for failure messages).
  std::vector<std::string> errors() const;
  std::string dump() const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> all_;
  std::vector<bool> used_;
};

class Peer {
 public:
  explicit Peer(std::string name) : events_(std::move(name)) {}
  virtual ~Peer() = default;
  // A signaling message or a command. Never blocks for long; results arrive as events.
  virtual void send(const json& m) = 0;
  void onSignal(std::function<void(const json&)> fn);
  EventLog& events() { return events_; }
  const std::string& name() const { return events_.name(); }
  // Descriptions this peer produced, for failure messages.
  std::string descriptions() const;

 protected:
  // Routes one message the peer produced: signaling to the other side, the rest to events.
  void deliver(const json& m);

 private:
  EventLog events_;
  mutable std::mutex mu_;
  std::function<void(const json&)> signal_;
  std::vector<json> early_;  // signaling produced before onSignal was set
  std::vector<std::string> descriptions_;
};

// The signaling wire between two peers. cut() returns once no message is passing any more;
// after it messages are dropped, so the peers can go in any order.
class Wire {
 public:
  void pass(Peer& to, const json& m);
  void cut();
  // Candidates that passed with an address outside loopback (there must be none).
  std::vector<std::string> outsideCandidates() const;

 private:
  mutable std::shared_mutex mu_;
  bool cut_ = false;
  mutable std::mutex seenMu_;
  std::vector<std::string> outside_;
};

// Wires the signaling of two peers to each other.
std::shared_ptr<Wire> link(Peer& a, Peer& b);

// A started peer, or why not: skip is true only when the peer cannot run on this machine
// at all (a program not installed or not built); every other failure is a test failure.
struct Started {
  std::unique_ptr<Peer> peer;
  bool skip = false;
  std::string why;
};

// ---- pion ---------------------------------------------------------------------------------

// Path of the pion peer program built with the tests ("" when it was not built).
std::filesystem::path pionPeerPath();

Started startPion();

// ---- Chromium -----------------------------------------------------------------------------

// The Chromium executable, or "" when none is installed.
std::filesystem::path chromiumPath();

Started startChromium();

// ---- our stack ----------------------------------------------------------------------------

Started startOurs();

// ---- helpers ------------------------------------------------------------------------------

std::string sha256Hex(const std::vector<uint8_t>& data);
std::string base64(const std::vector<uint8_t>& data);
std::vector<uint8_t> unbase64(const std::string& text);
std::filesystem::path sourceDir();

}  // namespace vc::interop
