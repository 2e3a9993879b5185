/*
 * Helpers the handlers share. One writes JSON strings that match json_dump byte for byte. Page and
 * user lookups turn store failures and missing rows into ApiErrors. Stable name-based ids stand in
 * when the store holds none. Calls into the shell do nothing when there is no shell. A formatter
 * writes UTC timestamps.
 */
#include "apps/desktop/local/helpers.h"

#include <fmt/format.h>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/env.h"
#include "apps/desktop/local/prefs.h"
#include "apps/desktop/system/shell_bridge.h"

namespace brantle::local {

namespace {

// The length of the well-formed UTF-8 sequence at `i` (lead byte >= 0x80),
// 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // A read past the end gives 0, which fails every continuation test, so a truncated sequence
  // yields 0 instead of reading beyond the string.
  auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = byte(i);
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = byte(k);
    return b >= lo && b <= hi;
  };
  // Lead bytes 0xC0, 0xC1 and 0xF5 upward fall through to the final 0. The narrowed second-byte
  // ranges after 0xE0, 0xED, 0xF0 and 0xF4 reject overlong forms, surrogates and code points above
  // U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

}  // namespace

// A JSON string as json_dump writes it. Text that is not UTF-8 takes
// json_dump itself (its U+FFFD replacement); the rest is copied with the
// same escapes.
void append_json_text(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(s, i);
      if (n == 0) {
        // At the first ill-formed sequence, everything written so far is dropped and json_dump
        // formats the whole string, so its replacement applies and the output still equals
        // json_dump's.
        out.resize(start);
        out += json_dump(Json(s));
        return;
      }
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::expected<PageRow, ApiError> get_page(Store& store, const Uuid& id) {
  auto row = store.get_page(id);
  if (!row) return std::unexpected(api_error_from(std::move(row.error())));
  // The store answered without error but found no row.
  if (!row->has_value()) return std::unexpected(ApiError::make(404, "Not found"));
  return std::move(**row);
}

std::string page_epoch(const PageRow& page) {
  if (page.epoch) return *page.epoch;
  // Only an absent epoch is derived; the v5 id built from the page id and a fixed name is the same
  // on every call for that page.
  return Uuid::new_v5(page.id, "mossa-desktop-epoch").to_string();
}

void notify(AppState& state, const std::string& title, const std::string& body) {
  auto shell = state.shell.get();
  if (!shell) return;
  // Prefs is copied under its lock, so the lock is not held during the shell call.
  if (!state.prefs.snapshot().notifications) return;
  shell->show_notification(title, body);
}

void apply_quick_note_shortcut(AppState& state) {
  auto shell = state.shell.get();
  if (!shell) return;
  Prefs p = state.prefs.snapshot();
  std::optional<std::string> keys;
  // keys stays empty when the shortcut is turned off, which hands the shell no shortcut.
  if (p.quick_note_shortcut) keys = p.quick_note_keys;
  (void)shell->set_shortcut(keys);
}

std::expected<void, ApiError> mark_tray_hint_shown(AppState& state) {
  auto saved = state.prefs.update([](Prefs& p) { p.tray_hint_shown = true; });
  if (!saved) return std::unexpected(ApiError::make(500, "Internal error: " + saved.error()));
  return {};
}

std::string format_timestamp(std::int64_t ms) {
  // Clamping keeps the / and % below from going negative; e.g. 1500 gives secs 1, millis 500, day
  // 0 and "1970-01-01T00:00:01.500Z".
  if (ms < 1) ms = 0;
  std::int64_t secs = ms / 1000;
  int millis = static_cast<int>(ms % 1000);
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Days to a proleptic Gregorian date (H. Hinnant's civil_from_days).
  std::int64_t z = days + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // The algorithm counts years from March, so January and February belong to the next calendar
  // year.
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, rem / 3600, (rem / 60) % 60, rem % 60,
                     millis);
}

ApiResult local_user(AppState& state) {
  auto info = state.store->workspace_info();
  if (!info) return std::unexpected(api_error_from(std::move(info.error())));
  auto user = state.store->user_id();
  if (!user) return std::unexpected(api_error_from(std::move(user.error())));
  // Without a stored user id, the id is a v5 id of the workspace id and a fixed name, stable for
  // that workspace.
  Uuid id = user->value_or(Uuid::new_v5(info->workspace_id, "mossa-desktop-user"));
  return Json{{"active", true},
              {"email", ""},
              {"id", id.to_string()},
              {"name", info->user_name.value_or("Me")},
              {"role", "admin"}};
}

bool runtime_is_mobile() {
  auto v = env_var("BRANTLE_DESKTOP_RUNTIME");
  return v && *v == "mobile";
}

HttpResponse status_reply(StatusResult result) {
  if (!result) return error_reply(std::move(result.error()));
  return HttpResponse::empty(*result);
}

}  // namespace brantle::local
