/*
 * Converts the desktop preferences between the Prefs record and its JSON text, and reads and saves
 * the file. Parsing goes through small readers: each leaves the default in place when its key is
 * absent and fails on a wrong type. prefs_from_text chains the readers, so one failure discards
 * the whole record. read_prefs uses raw POSIX calls so that every fault falls back to the
 * defaults, and save_prefs creates the folder and then writes atomically.
 */
#include "apps/desktop/local/prefs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "brantle-core/common/atomic_file.h"
#include "brantle-core/common/json.h"

namespace brantle::local {
namespace {

// Returns true when the key is absent (out keeps its default) or holds a boolean, and false only
// for a value of another type.
bool read_bool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool read_string(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Unlike read_string, this accepts an explicit null and clears the field, so a saved null reads
// back as an empty optional.
bool read_opt_string(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Accepts whole numbers from 0 to 65535. The signed branch covers values the JSON library stores
// as signed and refuses negatives there, so 70000 and -1 both fail.
bool read_port(const Json& obj, std::optional<std::uint16_t>& out) {
  auto it = obj.find("port");
  if (it == obj.end()) return true;
  if (it->is_null()) {
    out.reset();
    return true;
  }
  // A float (8123.0, 8e3) is not a port even when its value would be.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > 65535) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < 0 || v > 65535) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
  }
  return false;
}

// Builds into a local list and assigns only when every element is a string, so a bad element
// leaves out untouched.
bool read_favorites(const Json& obj, std::vector<std::string>& out) {
  auto it = obj.find("favorites");
  if (it == obj.end()) return true;
  if (!it->is_array()) return false;
  std::vector<std::string> list;
  for (const auto& e : *it) {
    if (!e.is_string()) return false;
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return true;
}

OrderedJson opt_json(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

}  // namespace

// Key order follows the Prefs fields because OrderedJson keeps insertion order. An empty optional
// is written as null, so every key is always present.
std::string prefs_to_text(const Prefs& p) {
  OrderedJson j = OrderedJson::object();
  j["port"] = p.port ? OrderedJson(*p.port) : OrderedJson(nullptr);
  j["favorites"] = OrderedJson::array();
  for (const auto& f : p.favorites) j["favorites"].push_back(f);
  j["close_to_tray"] = p.close_to_tray;
  j["notifications"] = p.notifications;
  j["notices_seen_at"] = opt_json(p.notices_seen_at);
  j["quick_note_shortcut"] = p.quick_note_shortcut;
  j["quick_note_keys"] = p.quick_note_keys;
  j["tray_hint_shown"] = p.tray_hint_shown;
  j["meeting_detection"] = p.meeting_detection;
  j["consent_reminder"] = p.consent_reminder;
  j["meeting_output"] = opt_json(p.meeting_output);
  j["meeting_input"] = opt_json(p.meeting_input);
  j["transcribe_after_stop"] = p.transcribe_after_stop;
  j["transcription_model"] = opt_json(p.transcription_model);
  j["transcription_language"] = p.transcription_language;
  return json_dump_pretty(j);
}

std::optional<Prefs> prefs_from_text(std::string_view text) {
  // The strict reader refuses a byte-order mark, a key given twice, trailing
  // text and invalid UTF-8.
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  Prefs p;
  // The && chain stops at the first refused key, and the record is then discarded rather than kept
  // partly filled.
  bool ok = read_port(o, p.port) && read_favorites(o, p.favorites) && read_bool(o, "close_to_tray", p.close_to_tray) &&
            read_bool(o, "notifications", p.notifications) &&
            read_opt_string(o, "notices_seen_at", p.notices_seen_at) &&
            read_bool(o, "quick_note_shortcut", p.quick_note_shortcut) &&
            read_string(o, "quick_note_keys", p.quick_note_keys) &&
            read_bool(o, "tray_hint_shown", p.tray_hint_shown) &&
            read_bool(o, "meeting_detection", p.meeting_detection) &&
            read_bool(o, "consent_reminder", p.consent_reminder) &&
            read_opt_string(o, "meeting_output", p.meeting_output) &&
            read_opt_string(o, "meeting_input", p.meeting_input) &&
            read_bool(o, "transcribe_after_stop", p.transcribe_after_stop) &&
            read_opt_string(o, "transcription_model", p.transcription_model) &&
            read_string(o, "transcription_language", p.transcription_language);
  if (!ok) return std::nullopt;
  return p;
}

Prefs read_prefs(const std::filesystem::path& path) {
  // Plain reads: a folder or an unreadable file in its place must give the
  // defaults, never an exception.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Prefs{};
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Prefs{};
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Text that does not parse, or is not a valid settings file, also gives the defaults.
  return prefs_from_text(bytes).value_or(Prefs{});
}

std::expected<void, std::string> save_prefs(const std::filesystem::path& path, const Prefs& prefs) {
  std::error_code ec;
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent, so create_directories is skipped.
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
  }
  // The file is read leniently at start and any fault resets every setting,
  // so it must never be seen half-written.
  if (auto w = write_file_atomic(path, prefs_to_text(prefs)); !w) return std::unexpected(std::move(w.error().message));
  return {};
}

}  // namespace brantle::local
