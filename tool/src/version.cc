/*
 * Builds the version text from kLoadVersion and the build's SCREE_REVISION.
 */
#include "tool/src/version.h"

#include "revision.h"

namespace scree {

std::string app_version() { return std::string(kLoadVersion) + ", commit " + SCREE_REVISION; }

}  // namespace scree
