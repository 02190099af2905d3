// TURN credentials fetched from the signaling server: one immutable set, shared by reference.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/text.h"

namespace vc {

struct turnCreds {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  Time expires;  // fetch time + time to live
};

}  // namespace vc
