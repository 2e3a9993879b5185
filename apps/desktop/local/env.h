#pragma once
// Environment overrides. Every BRANTLE_ variable is also read under the
// former MOSSA_ prefix, so settings of older installations keep working.

#include <optional>
#include <string>
#include <string_view>

namespace brantle::local {

// The raw bytes of the variable (not necessarily UTF-8) when set, also when
// empty. When a "BRANTLE_" variable is not set at all, the same name with
// "MOSSA_" in its place is read instead. Never fails.
std::optional<std::string> env_var_os(std::string_view name);

// env_var_os as text: a value that is not valid UTF-8 gives none, and then
// the former prefix is not tried (the variable was set).
std::optional<std::string> env_var(std::string_view name);

// Quiet mode (test runs and screen recordings): BRANTLE_DESKTOP_QUIET is
// exactly "1". Read at each call.
bool quiet_mode();

}  // namespace brantle::local
