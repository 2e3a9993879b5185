#include "apps/desktop/local/env.h"

#include <cstdlib>

#include "brantle-core/common/json.h"

namespace brantle::local {
namespace {

// nullopt: not set; optional(nullopt): set but unusable.
std::optional<std::optional<std::string>> lookup(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  if (!raw) return std::nullopt;
  std::string value(raw);
  if (valid_utf8(value) != value) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(value)};
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  std::string n(name);
  if (auto found = lookup(n)) return *found;
  constexpr std::string_view kPrefix = "BRANTLE_";
  if (n.starts_with(kPrefix)) {
    if (auto former = lookup("MOSSA_" + n.substr(kPrefix.size()))) return *former;
  }
  return std::nullopt;
}

}  // namespace brantle::local
