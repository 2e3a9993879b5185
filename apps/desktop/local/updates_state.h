#pragma once
// Update-check state held in AppState for the updates area; start-up values
// only until that area is built.

#include <optional>
#include <string>

namespace brantle::local {

// What an update check found; its fields come with the update check.
struct UpdateInfo {};

struct UpdateState {
  std::optional<UpdateInfo> update;
  std::optional<std::string> checked_at;
  std::optional<std::string> error;
  std::optional<std::string> notified_version;
  bool checking = false;
  bool installing = false;
};

}  // namespace brantle::local
