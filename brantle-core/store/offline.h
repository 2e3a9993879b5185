#pragma once
// Offline pins and recent pages: the `offline` and `recent` tables and the
// decision whether one page is kept on the device for use without a network.

#include <cstdint>
#include <string_view>

#include "brantle-core/common/core_error.h"
#include "brantle-core/common/uuid.h"

namespace brantle {

// Why a target is kept offline; a target has one row, so one reason.
enum class OfflineReason : std::uint8_t { Pinned = 0, Favorite = 1, Recent = 2, MyWork = 3 };

// "pinned", "favorite", "recent", "my_work".
const char* offline_reason_text(OfflineReason r);
// Any text other than "favorite", "recent" and "my_work" reads as pinned.
OfflineReason offline_reason_from_text(std::string_view text);

struct OfflineEntry {
  Uuid target_id;
  OfflineReason reason = OfflineReason::Pinned;

  bool operator==(const OfflineEntry&) const = default;
};

// How many pages the `recent` table keeps.
inline constexpr int kRecentPagesKept = 20;
// How many pages the ancestor walk examines: the page and up to 63 ancestors.
inline constexpr int kOfflineWalkSteps = 64;

}  // namespace brantle
