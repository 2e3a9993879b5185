#pragma once
// The desktop shell's own state: the local server's origin (which decides
// what windows may navigate to) and the slot that receives AppState once the
// local server runs. Both are set once by the setup step and never cleared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/guarded.h"

namespace brantle::desktop {

struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

class Shell {
 public:
  std::optional<Origin> app_origin() const { return origin_.snapshot(); }
  void set_app_origin(Origin origin) { origin_.with([&](std::optional<Origin>& o) { o = std::move(origin); }); }

  // Empty while (or because) no local server runs.
  local::SetOnce<local::AppState> state;

 private:
  local::Guarded<std::optional<Origin>> origin_;
};

}  // namespace brantle::desktop
