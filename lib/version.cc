/*
 * Returns the version text that the build supplies as DREVIX_VERSION.
 */
#include "drevix/drevix.h"

#ifndef DREVIX_VERSION
#error "DREVIX_VERSION must be defined by the build"
#endif

namespace drevix {

const char* versionString() { return DREVIX_VERSION; }

}  // namespace drevix
