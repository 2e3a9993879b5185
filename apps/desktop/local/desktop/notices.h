#pragma once
// Desktop notifications that follow a sync cycle: the server's inbox items
// that arrived since the last look (fetched inside a completed cycle), and
// the one notice about refused changes or a lost sign-in that the
// background loop and the tray's "Sync now" show after their cycle.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "brantle-core/client/server_client.h"
#include "brantle-core/common/json.h"
#include "brantle-core/common/time_text.h"

namespace brantle::local {

struct AppState;
class TimeSource;

// One inbox item to show. Compared by `created_at` as instants.
struct Notice {
  std::string title;
  UtcTime created_at;
  std::string body;
};

// The item as a notice when its `created_at` is RFC 3339 text strictly
// later than `mark`; none otherwise. A missing or non-text title reads as
// "Brantle", a missing or non-text body as "". `read` is not looked at.
std::optional<Notice> notification_from_item(UtcTime mark, const Json& item);

// Fetches the server's inbox with the cycle's client, moves the mark
// (Prefs.notices_seen_at; the first look only sets it) and shows what is
// newer than the previous mark: up to three one by one, else the two
// earliest and a summary. Never fails; a failed request changes nothing.
// `time` gives the current time when nothing else sets the mark.
boost::asio::awaitable<void> fetch_server_notifications(std::shared_ptr<AppState> state, ServerClient client,
                                                        TimeSource& time);

// Runs one sync cycle (`forced` skips the network policy) and then shows at
// most one notice: the sign-in was lost while a token is still stored, or
// the cycle added refused changes to the open issues. Reports nothing, the
// cycle's own error included. The background loop calls it unforced; the
// tray's "Sync now" calls it forced, as a task of its own.
boost::asio::awaitable<void> notify_sync_problems(std::shared_ptr<AppState> state, bool forced);

}  // namespace brantle::local
