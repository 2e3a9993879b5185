#pragma once
// The program's version, set by the build (BRANTLE_VERSION). It lives in a
// file of its own so that a build can link a second program of another
// version from the same objects (the update tests do).

#include <string_view>

namespace brantle {

std::string_view program_version();

}  // namespace brantle
