/*
 * Maps the name under which a program records to a call-application label, first by substring and
 * file-name rules, then by exact table lookups. classify_meeting_app lower-cases the name, treats
 * a name containing "#" as a path whose file name follows the last "#", and tries the Windows
 * rules. Only when those give none does it look up the file name in the executable table, or the
 * whole lowered name in the Flatpak table. Every label is a string literal, so the returned view
 * stays valid after the call.
 */
#include "apps/desktop/local/meetings/meeting_apps.h"

#include <array>
#include <initializer_list>
#include <optional>
#include <string>

namespace brantle::local {
namespace {

// Only bytes A–Z change; every other byte, including UTF-8 sequences, is kept as it is.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_one_of(std::string_view file, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (file == n) return true;
  }
  return false;
}

// The rules for the names these programs have on Windows, in order.
std::optional<std::string_view> classify_windows_name(std::string_view lower, std::string_view file, bool is_path) {
  // "msteams" is searched for in the whole lowered name, path or not.
  if (lower.find("msteams") != std::string_view::npos) return "Teams";
  if (is_one_of(file, {"teams.exe", "ms-teams.exe"})) return "Teams";
  if (file == "zoom.exe") return "Zoom";
  // The "zoom" substring rule applies only to names without "#", so "us.zoom.zoom" is labelled
  // here before the Flatpak table is reached. A path counts as Zoom only through an exact file
  // name.
  if (!is_path && lower.find("zoom") != std::string_view::npos) return "Zoom";
  if (is_one_of(file, {"discord.exe", "discordptb.exe", "discordcanary.exe"})) return "Discord";
  if (file == "slack.exe") return "Slack";
  // Sandboxed ids such as "com.slack.slack" contain no ".slack_" and are left to the Flatpak
  // table.
  if (!is_path && lower.find(".slack_") != std::string_view::npos) return "Slack";
  if (is_one_of(file, {"ciscocollabhost.exe", "webexmta.exe", "webex.exe"})) return "Webex";
  if (is_one_of(file, {"chrome.exe", "msedge.exe", "firefox.exe", "brave.exe", "opera.exe", "vivaldi.exe", "arc.exe"})) {
    return "Browser";
  }
  return std::nullopt;
}

// The same programs on Linux, asked only when the rules above find none:
// the executables' file names (lower-cased) and the Flatpak application
// ids (lower-cased) under which they record.
struct LinuxName {
  std::string_view name;
  std::string_view label;
};
constexpr std::array<LinuxName, 24> kLinuxExecutables = {{
    {"zoom", "Zoom"},
    {"teams", "Teams"},
    {"teams-for-linux", "Teams"},
    {"ms-teams", "Teams"},
    {"discord", "Discord"},
    {"discordptb", "Discord"},
    {"discordcanary", "Discord"},
    {"slack", "Slack"},
    {"webex", "Webex"},
    {"ciscocollabhost", "Webex"},
    {"chrome", "Browser"},
    {"google-chrome", "Browser"},
    {"chromium", "Browser"},
    {"chromium-browser", "Browser"},
    {"msedge", "Browser"},
    {"microsoft-edge", "Browser"},
    {"firefox", "Browser"},
    {"firefox-esr", "Browser"},
    {"firefox-bin", "Browser"},
    {"brave", "Browser"},
    {"brave-browser", "Browser"},
    {"opera", "Browser"},
    {"vivaldi", "Browser"},
    {"vivaldi-bin", "Browser"},
}};
constexpr std::array<LinuxName, 11> kFlatpakIds = {{
    {"us.zoom.zoom", "Zoom"},
    {"com.slack.slack", "Slack"},
    {"com.discordapp.discord", "Discord"},
    {"com.github.ismaelmartinez.teams_for_linux", "Teams"},
    {"com.google.chrome", "Browser"},
    {"org.chromium.chromium", "Browser"},
    {"com.microsoft.edge", "Browser"},
    {"org.mozilla.firefox", "Browser"},
    {"com.brave.browser", "Browser"},
    {"com.opera.opera", "Browser"},
    {"com.vivaldi.vivaldi", "Browser"},
}};

// Linear scan; the first entry whose name matches exactly gives the label.
template <std::size_t N>
std::optional<std::string_view> look_up(const std::array<LinuxName, N>& table, std::string_view name) {
  for (const auto& entry : table) {
    if (entry.name == name) return entry.label;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> classify_meeting_app(std::string_view name) {
  const std::string lower = ascii_lower(name);
  const auto hash = lower.rfind('#');
  const bool is_path = hash != std::string::npos;
  // Example: "#usr#bin#Zoom" lowers to file "zoom". That is neither "zoom.exe" nor eligible for
  // the substring rule, so the Linux table gives Zoom. A name ending in "#" gives an empty file
  // name, which matches no table entry.
  const std::string_view file = is_path ? std::string_view(lower).substr(hash + 1) : std::string_view(lower);
  if (auto label = classify_windows_name(lower, file, is_path)) return label;
  return is_path ? look_up(kLinuxExecutables, file) : look_up(kFlatpakIds, lower);
}

}  // namespace brantle::local
