#pragma once
// The workspace's sync settings, stored as compact JSON under meta "settings"
// with the keys in declared order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brantle-core/common/core_error.h"

namespace brantle {

enum class SyncNetwork : std::uint8_t { WifiOnly = 0, WifiAndCellular = 1, Manual = 2 };

// "wifi_only", "wifi_and_cellular", "manual".
const char* network_text(SyncNetwork n);
// Exact, case-sensitive; none for anything else.
std::optional<SyncNetwork> parse_network(std::string_view text);

inline constexpr std::uint64_t kDefaultAttachmentCap = 2147483648ULL;
inline constexpr std::uint64_t kMinAttachmentCap = 52428800ULL;

struct Settings {
  SyncNetwork network = SyncNetwork::WifiOnly;
  bool attachments_wifi_only = true;
  std::uint64_t attachment_cap_bytes = kDefaultAttachmentCap;
  bool offline_whole_workspace = false;

  bool operator==(const Settings&) const = default;
};

// The stored form: compact, keys in declared order.
std::string settings_to_json(const Settings& s);
// Reads the stored form; all four keys required once each, other keys skipped.
CoreResult<Settings> settings_from_json(std::string_view text);

}  // namespace brantle
