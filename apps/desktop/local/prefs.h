#pragma once
// desktop.json: the desktop application's own preferences (Prefs), apart
// from the workspace's sync settings in the database. Read once at start;
// from then on AppState.prefs (a PrefsFile) is the truth and every change is
// saved whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brantle::local {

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
// Writes the whole record through the atomic writer (owner-only
// permissions), so an interrupted save leaves the previous file whole. The
// error is the system's text.
std::expected<void, std::string> save_prefs(const std::filesystem::path& path, const Prefs& prefs);

// The settings file and its record in memory, behind one lock: a change and
// its save happen together, so two changes never save out of order.
class PrefsFile {
 public:
  PrefsFile(std::filesystem::path path, Prefs prefs) : path_(std::move(path)), prefs_(std::move(prefs)) {}
  PrefsFile(const PrefsFile&) = delete;
  PrefsFile& operator=(const PrefsFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A copy of the record taken under the lock.
  Prefs snapshot() const {
    std::lock_guard hold(mu_);
    return prefs_;
  }
  // Calls change(prefs) and saves the whole record, both under the lock.
  // The change stays in memory even when the save fails (the system's text).
  template <typename F>
  std::expected<void, std::string> update(F&& change) {
    std::lock_guard hold(mu_);
    std::forward<F>(change)(prefs_);
    return save_prefs(path_, prefs_);
  }

 private:
  const std::filesystem::path path_;
  mutable std::mutex mu_;
  Prefs prefs_;
};

}  // namespace brantle::local
