#pragma once
// Update-check state held in AppState for the updates area.

#include <optional>
#include <string>

#include "apps/desktop/system/shell_bridge.h"

namespace brantle::local {

using brantle::UpdateInfo;

struct UpdateState {
  std::optional<UpdateInfo> update;
  std::optional<std::string> checked_at;
  std::optional<std::string> error;
  std::optional<std::string> notified_version;
  bool checking = false;
  bool installing = false;
};

}  // namespace brantle::local
