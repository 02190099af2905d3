#pragma once

namespace vc::version {
// The build's version string: "dev" unless the build sets one (-DVC_VERSION=...).
const char* string();
}  // namespace vc::version
