/*
 * Returns the version text that the build defines as BRANTLE_VERSION_TEXT.
 */
#include "apps/desktop/version.h"

namespace brantle {

std::string_view program_version() { return BRANTLE_VERSION_TEXT; }

}  // namespace brantle
