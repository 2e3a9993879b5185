#pragma once
// The update service: what a successful check keeps for the install.

#include <string>

#include "apps/desktop/system/shell_bridge.h"

namespace brantle::platform {

struct PendingUpdate {
  UpdateInfo info;
  std::string url;        // the package for this platform
  std::string signature;  // its detached signature, as published
};

}  // namespace brantle::platform
