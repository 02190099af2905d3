/*
 * Returns the version string set by defining VC_VERSION at build time.
 */
#include "internal/version/version.h"

#ifndef VC_VERSION
#define VC_VERSION "dev"
#endif

namespace vc::version {
const char* string() { return VC_VERSION; }
}  // namespace vc::version
