#pragma once
// Small helpers that the handlers of every area share.

#include <cstdint>
#include <expected>
#include <string>

#include "apps/desktop/local/api_error.h"
#include "brantle-core/common/uuid.h"
#include "brantle-core/store/rows.h"

namespace brantle {
class Store;
}

namespace brantle::local {

struct AppState;

// The page, or 404 "Not found" when there is none; store failures mapped.
std::expected<PageRow, ApiError> get_page(Store& store, const Uuid& id);

// A desktop notification through the shell; nothing without a shell or
// with notifications turned off in Prefs. Never reports a failure.
void notify(AppState& state, const std::string& title, const std::string& body);
// Hands the quick-note shortcut to the shell (none when it is turned off);
// nothing without a shell; the shell's failure is ignored.
void apply_quick_note_shortcut(AppState& state);
// Records that the tray notice was shown and saves; a failed save is a 500
// "Internal error: ..." while the in-memory value stays true.
std::expected<void, ApiError> mark_tray_hint_shown(AppState& state);
// Milliseconds since the Unix epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC);
// values below 1 count as 0.
std::string format_timestamp(std::int64_t ms);
// Appends `s` as a JSON string exactly as json_dump writes it (replies
// written straight from a statement's columns).
void append_json_text(std::string& out, std::string_view s);
// The "me" object of the local API (keys in byte order): the signed-in
// account's id, else a stable name-based id per workspace.
ApiResult local_user(AppState& state);
// The page document's epoch: the stored one as it is (even empty), else a
// stable name-based id of the page, so every page has one.
std::string page_epoch(const PageRow& page);
// A handler's result that is a bare status on success (204 for deletions).
using StatusResult = std::expected<std::uint16_t, ApiError>;
// The status with no body and no headers of its own, or the error's reply.
HttpResponse status_reply(StatusResult result);
// BRANTLE_DESKTOP_RUNTIME is exactly "mobile"; read at every call.
bool runtime_is_mobile();

}  // namespace brantle::local
