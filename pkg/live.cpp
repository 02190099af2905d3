// The registry of live sessions, by the listen address of their endpoint.
#include <algorithm>

#include "pkg/app.h"
#include "pkg/session.h"

namespace vc {

void App::addLive(const std::shared_ptr<session>& s) {
  Notify fire;
  {
    std::lock_guard<std::mutex> l(liveMu);
    if (s->ctx.done()) return;
    auto& set = live[s->cfg->ListenTCPAddr];
    for (const auto& x : set.list)
      if (x == s) return;
    if (liveTotal == 0 && CoreCallback) CoreCallback->OnEmitStatus(1, "Connected");
    set.list.push_back(s);
    liveTotal++;
    fire = liveChanged;
    liveChanged = Notify();
  }
  fire.fire();
}

void App::removeLive(const session* s) {
  std::lock_guard<std::mutex> l(liveMu);
  auto it = live.find(s->cfg->ListenTCPAddr);
  if (it == live.end()) return;
  auto& list = it->second.list;
  auto pos = std::find_if(list.begin(), list.end(), [s](const auto& x) { return x.get() == s; });
  if (pos == list.end()) return;
  list.erase(pos);
  if (list.empty()) {
    live.erase(it);
  } else if (it->second.next >= list.size()) {
    it->second.next = 0;
  }
  if (liveTotal-- == 1 && CoreCallback) CoreCallback->OnEmitStatus(2, "Disconnected");
}

void App::notifyLive() {
  Notify fire;
  {
    std::lock_guard<std::mutex> l(liveMu);
    fire = liveChanged;
    liveChanged = Notify();
  }
  fire.fire();
}

std::vector<std::shared_ptr<session>> App::liveSnapshot(const std::string& addr) {
  std::lock_guard<std::mutex> l(liveMu);
  auto it = live.find(addr);
  if (it == live.end()) return {};
  return it->second.list;
}

}  // namespace vc
