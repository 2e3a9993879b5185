/*
 * Turns server notifications and sync outcomes into desktop notifications sent through notify.
 * fetch_server_notifications reads the server's list and moves the seen mark in prefs to the
 * latest created_at. It shows only unread items newer than the previous mark, and shows nothing on
 * the run that first sets the mark. notify_sync_problems wraps one sync cycle and compares the
 * open-issue count and the needs_sign_in flag before and after to choose a message.
 */
#include "apps/desktop/local/desktop/notices.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/desktop/credentials.h"
#include "apps/desktop/local/desktop/sync_cycle.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/http/runtime.h"
#include "apps/desktop/local/http/timer.h"

namespace brantle::local {

namespace {

// None unless created_at is a string that parse_rfc3339 accepts.
std::optional<UtcTime> created_at(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find("created_at");
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return parse_rfc3339(it->get_ref<const std::string&>());
}

// notification_from_item calls this only after created_at has accepted the item, so item is an
// object here.
std::string text_or(const Json& item, const char* key, std::string fallback) {
  auto it = item.find(key);
  if (it != item.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// A failed count reads as 0, so a store error shows up as a change in the issue count.
std::int64_t open_issues(Store& store) {
  auto n = store.open_issue_count();
  return n ? *n : 0;
}

// The lock is held only while the flag is read.
bool needs_sign_in(AppState& state) { return state.sync_status.lock()->needs_sign_in; }

}  // namespace

std::optional<Notice> notification_from_item(UtcTime mark, const Json& item) {
  auto at = created_at(item);
  // Strictly newer only: an item stamped exactly at the mark counts as already seen.
  if (!at || *at <= mark) return std::nullopt;
  return Notice{text_or(item, "title", "Brantle"), *at, text_or(item, "body", "")};
}

boost::asio::awaitable<void> fetch_server_notifications(std::shared_ptr<AppState> state, ServerClient client,
                                                        TimeSource& time) {
  const Prefs prefs = state->prefs.snapshot();
  // With notifications off nothing is fetched, and the mark stays where it was.
  if (!prefs.notifications) co_return;

  auto asking = server_call(std::move(client), "GET", "/api/notifications");
  auto reply = co_await std::move(asking);
  // A failed fetch shows nothing and leaves the mark unchanged.
  if (!reply) co_return;
  static const Json kEmpty = Json::array();
  // A reply that is not an array is treated as an empty list.
  const Json& items = reply->is_array() ? *reply : kEmpty;

  // Used as the mark only when neither the items nor the previous mark give a time.
  const std::string now = format_rfc3339(UtcTime::from_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                              time.wall().time_since_epoch())
                                                              .count()),
                                         UtcMark::Offset);

  // The latest instant wins; on a tie the later candidate (the previous mark
  // comes last), so an equal mark keeps its own text and is not rewritten.
  const std::optional<UtcTime> previous =
      prefs.notices_seen_at ? parse_rfc3339(*prefs.notices_seen_at) : std::nullopt;
  std::optional<std::pair<UtcTime, std::string>> winner;
  auto consider = [&](UtcTime at, const std::string& text) {
    if (!winner || at >= winner->first) winner.emplace(at, text);
  };
  for (const Json& item : items) {
    // The item's own text is kept as the mark, not a reformatted time. Example: items at 10:00 and
    // 10:05 with a previous mark of 10:03 make the 10:05 text the mark.
    if (auto at = created_at(item)) consider(*at, item.at("created_at").get<std::string>());
  }
  if (previous) consider(*previous, *prefs.notices_seen_at);
  const std::string mark = winner ? winner->second : now;

  std::vector<Notice> notices;
  // The first run has no previous mark: it only sets the mark, so an existing backlog is never
  // shown.
  if (previous) {
    for (const Json& item : items) {
      if (item.is_object()) {
        auto read = item.find("read");
        // Only a boolean read of true skips an item; a missing or non-boolean read counts as
        // unread.
        if (read != item.end() && read->is_boolean() && read->get<bool>()) continue;
      }
      if (auto notice = notification_from_item(*previous, item)) notices.push_back(std::move(*notice));
    }
    // Oldest first; a stable sort keeps the server's order for equal times.
    std::stable_sort(notices.begin(), notices.end(),
                     [](const Notice& a, const Notice& b) { return a.created_at < b.created_at; });
  }

  // Prefs are written only when the mark text changes.
  if (!prefs.notices_seen_at || *prefs.notices_seen_at != mark) {
    // A failed save keeps the mark in memory; the next save writes it.
    (void)state->prefs.update([&](Prefs& p) { p.notices_seen_at = mark; });
  }

  // Up to three notices are shown one by one. Beyond that, the first two are shown and a summary
  // follows. Example: 5 notices give 2 single ones and "3 more".
  const std::size_t shown_alone = notices.size() <= 3 ? notices.size() : 2;
  for (std::size_t i = 0; i < shown_alone; ++i) notify(*state, notices[i].title, notices[i].body);
  if (notices.size() > shown_alone) {
    notify(*state, "More in Brantle",
           fmt::format("{} more notifications. Open Inbox in Brantle on the web to see them.",
                       notices.size() - shown_alone));
  }
}

boost::asio::awaitable<void> notify_sync_problems(std::shared_ptr<AppState> state, bool forced) {
  const std::int64_t before = open_issues(*state->store);
  const bool signed_out_before = needs_sign_in(*state);

  auto cycle = run_sync_cycle(state, forced);
  (void)co_await std::move(cycle);

  const std::int64_t after = open_issues(*state->store);
  const bool signed_out_after = needs_sign_in(*state);

  // Only the change from signed in to needing sign-in counts; a device that already needed sign-in
  // gets no repeat notice.
  if (!signed_out_before && signed_out_after) {
    // No notice for a device that simply has no token (signed out, never
    // signed in): only a token the server stopped taking is news.
    auto reading = run_blocking(state->runtime, [state] { return load_credential(*state); });
    auto token = co_await std::move(reading);
    // The notice goes out only if the pool read succeeds and a token exists. Returning here skips
    // the refused-changes notice for this cycle.
    if (token && *token) {
      notify(*state, "Brantle stopped syncing",
             "Sign in again under More → Sync and server. Your changes are kept on this computer.");
      co_return;
    }
  }

  // A falling count, from dismissed issues or a failed read, counts as zero added.
  const std::int64_t added = after > before ? after - before : 0;
  if (added == 1) {
    notify(*state, "The server refused a change", "See More → Sync and server → Sync issues. Your text is kept there.");
  } else if (added >= 2) {
    notify(*state, "The server refused changes",
           fmt::format("{} changes were refused. See More → Sync and server → Sync issues.", added));
  }
}

}  // namespace brantle::local
