// Feeds arbitrary text to the link parsers. Every accepted link must be a fixed point of
// normalize() and must come back unchanged from its own canonical URL.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "clientgui/link.h"

namespace {

void check(const vc::gui::Link& link, const char* what) {
  vc::gui::Link again = link;
  if (vc::Error err = again.normalize()) {
    std::fprintf(stderr, "%s: an accepted link fails normalize: %s\n", what, err.message().c_str());
    std::abort();
  }
  if (!(again == link)) {
    std::fprintf(stderr, "%s: normalize changed an accepted link\n", what);
    std::abort();
  }
  auto [back, err] = vc::gui::ParseImport(link.URL());
  if (err || !(back == link)) {
    std::fprintf(stderr, "%s: the canonical URL does not give the link back: %s\n", what, err.message().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto [link, err] = vc::gui::ParseImport(text); !err) check(link, "ParseImport");
  // The shapes directly too: ParseImport reaches each only behind its own marker.
  if (auto [link, err] = vc::gui::parseLink(text); !err) check(link, "parseLink");
  if (auto [link, err] = vc::gui::parseCommand(text); !err) check(link, "parseCommand");
  if (auto [link, err] = vc::gui::parseJSONConfig(text); !err) check(link, "parseJSONConfig");
  (void)vc::gui::checkListen(text);
  return 0;
}
