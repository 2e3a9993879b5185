#include "apps/desktop/local/env.h"

#include <cstdlib>

#include "brantle-core/common/json.h"

namespace brantle::local {
namespace {

// The one place the prefix rule lives: which variable answers for `name`,
// with its raw value.
std::optional<std::string> lookup_raw(const std::string& name) {
  if (const char* raw = std::getenv(name.c_str())) return std::string(raw);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> env_var_os(std::string_view name) {
  std::string n(name);
  if (auto found = lookup_raw(n)) return found;
  constexpr std::string_view kPrefix = "BRANTLE_";
  if (n.starts_with(kPrefix)) return lookup_raw("MOSSA_" + n.substr(kPrefix.size()));
  return std::nullopt;
}

std::optional<std::string> env_var(std::string_view name) {
  auto value = env_var_os(name);
  if (!value) return std::nullopt;
  if (valid_utf8(*value) != *value) return std::nullopt;
  return value;
}

bool quiet_mode() {
  auto value = env_var("BRANTLE_DESKTOP_QUIET");
  return value && *value == "1";
}

}  // namespace brantle::local
