// A second process for the proxy tests:
//   proxy_helper enable <backup> <address>: switches the proxy on, prints "enabled" (or
//     "error: ..."), then waits to be killed (at most a minute), as a run that crashes.
//   proxy_helper status <backup> <address>: prints the controller's status and what Enable says.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "clientgui/platform.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string cmd = argv[1];
  auto proxy = vc::gui::newProxyController(argv[2]);
  if (cmd == "enable") {
    auto err = proxy->Enable(argv[3]);
    std::printf("%s\n", err ? ("error: " + err.message()).c_str() : "enabled");
    std::fflush(stdout);
    for (int i = 0; i < 600; i++) usleep(100000);
    return 0;
  }
  if (cmd == "status") {
    auto [st, err] = proxy->Status(argv[3]);
    std::printf("supported=%d enabled=%d mine=%d leftover=%d detail=%s\n", st.supported, st.enabled, st.mine,
                st.leftover, st.detail.c_str());
    auto eerr = proxy->Enable(argv[3]);
    std::printf("enable=%s\n", eerr.message().c_str());
    return 0;
  }
  return 2;
}
