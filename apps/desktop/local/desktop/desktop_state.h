#pragma once
// Sync state held in AppState for the sync and account area. Only its
// start-up values exist so far; the sync loop fills it.

#include <chrono>
#include <optional>
#include <string>

namespace brantle::local {

struct SyncStatus {
  std::optional<std::string> last_sync_at;  // RFC 3339, UTC
  std::optional<std::string> last_error;
  std::optional<std::chrono::steady_clock::time_point> lists_refreshed_at;
  bool syncing = false;
  bool needs_sign_in = false;
};

}  // namespace brantle::local
