#pragma once
// desktop.json: the desktop application's own preferences (Prefs), apart
// from the workspace's sync settings in the database. Read once at start;
// from then on AppState.prefs is the truth and every change is saved whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/local/api_error.h"

namespace brantle::local {

struct AppState;

// Fields in the order the file holds them.
struct Prefs {
  std::optional<std::uint16_t> port;
  std::vector<std::string> favorites;
  bool close_to_tray = true;
  bool notifications = true;
  std::optional<std::string> notices_seen_at;
  bool quick_note_shortcut = true;
  std::string quick_note_keys = "Win+Alt+N";
  bool tray_hint_shown = false;
  bool meeting_detection = true;
  bool consent_reminder = true;
  std::optional<std::string> meeting_output;
  std::optional<std::string> meeting_input;
  bool transcribe_after_stop = false;
  std::optional<std::string> transcription_model;
  std::string transcription_language = "auto";

  bool operator==(const Prefs&) const = default;
};

// The file's text: two-space pretty JSON, keys in field order, no final
// line break.
std::string prefs_to_text(const Prefs& prefs);
// The record a file's text holds, or none when the text is not a valid
// settings file (then every field takes its default, not just the bad one).
std::optional<Prefs> prefs_from_text(std::string_view text);

// Never fails: a missing, unreadable or invalid file gives the defaults.
Prefs read_prefs(const std::filesystem::path& path);
// Writes the whole record. The text goes to a temporary file in the same
// folder, is flushed to disk and then renamed over the old file, so an
// interrupted save leaves the previous file whole. The error is the
// system's text.
std::expected<void, std::string> save_prefs(const std::filesystem::path& path, const Prefs& prefs);

// A copy of AppState.prefs taken under its lock.
Prefs prefs_snapshot(AppState& state);
// Hands the quick-note shortcut to the shell (none when it is turned off);
// nothing without a shell; the shell's failure is ignored.
void apply_quick_note_shortcut(AppState& state);
// Records that the tray notice was shown and saves; a failed save is a 500
// "Internal error: ..." while the in-memory value stays true.
std::expected<void, ApiError> mark_tray_hint_shown(AppState& state);

}  // namespace brantle::local
