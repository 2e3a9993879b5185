#pragma once
// Environment overrides. Every BRANTLE_ variable is also read under the
// former MOSSA_ prefix, so settings of older installations keep working.

#include <optional>
#include <string>
#include <string_view>

namespace brantle::local {

// The variable's value when set and valid UTF-8. When a "BRANTLE_" variable
// is not set at all, the same name with "MOSSA_" in its place is read by the
// same rule. A set variable that is not valid UTF-8 gives none without trying
// the former prefix. Never fails.
std::optional<std::string> env_var(std::string_view name);

}  // namespace brantle::local
