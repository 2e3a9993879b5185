/*
 * Runs the pull half of a sync cycle against the server's pull route. plan_pull turns the
 * bootstrap reply's access epoch and the stored position into a starting cursor and generation.
 * pull_changes then asks for pages one after another, checks each reply with check_pull_reply,
 * reads it with read_pull_page and applies it off the worker threads until `has_more` is false. A
 * full pull then sweeps with its generation, and every pull that gets that far stores the access
 * epoch and generation. Every store call goes through run_blocking, and the first failed step
 * returns its error at once.
 */
#include "apps/desktop/local/desktop/pull.h"

#include <charconv>
#include <limits>
#include <utility>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/runtime.h"
#include "brantle-core/store/pull_changes.h"

namespace brantle::local {

// Example: "42" and "+42" give 42, "-7" gives -7, and "", "+", "+-7", "4 2" and "12x" give none.
std::optional<std::int64_t> parse_decimal_int64(std::string_view text) {
  // from_chars takes a "-" but no "+"; after a "+" no second sign may follow.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this check, "+-7" would reach from_chars as "-7" and be accepted.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters are refused as well as overflow, so "99999999999999999999" and "5 " both
  // give none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

PullPlan plan_pull(const Json& bootstrap_reply, const PullPosition& stored) {
  PullPlan plan;
  if (bootstrap_reply.is_object()) {
    auto it = bootstrap_reply.find("access_epoch");
    // A missing `access_epoch` and one that is not an integer both count as epoch 0.
    if (it != bootstrap_reply.end()) plan.access_epoch = json_int64(*it).value_or(0);
  }
  std::optional<std::int64_t> stored_epoch;
  if (stored.access_epoch) stored_epoch = parse_decimal_int64(*stored.access_epoch);
  std::int64_t generation = 0;
  // A stored generation that does not parse counts as 0, so a full pull then starts with
  // generation 1.
  if (stored.generation) generation = parse_decimal_int64(*stored.generation).value_or(0);

  // Example: stored cursor "abc" with stored epoch "7" and a reply epoch of 7 resumes from "abc".
  // A reply epoch of 8, or a stored epoch of "x", makes it a full pull from "".
  plan.full = !stored.cursor || stored.cursor->empty() || !stored_epoch || *stored_epoch != plan.access_epoch;
  if (plan.full) {
    plan.cursor.clear();
    plan.generation = next_generation(generation);
  } else {
    plan.cursor = *stored.cursor;
    plan.generation = generation;
  }
  return plan;
}

std::int64_t next_generation(std::int64_t generation) {
  // A stored generation at the top of the range starts over rather than overflow.
  return generation == std::numeric_limits<std::int64_t>::max() ? 1 : generation + 1;
}

std::string pull_path(std::string_view cursor) {
  return "/api/sync/v1/pull?limit=" + std::to_string(kPullLimit) + "&cursor=" + encode_path_segment(cursor);
}

CoreResult<void> check_pull_reply(const Json& reply) {
  if (!reply.is_object()) return fail(invalid_reply());
  auto next = reply.find("next_cursor");
  if (next == reply.end() || !next->is_string()) return fail(invalid_reply());
  return {};
}

PullPage read_pull_page(Json reply) {
  PullPage page;
  if (!reply.is_object()) return page;
  auto changes = reply.find("changes");
  if (changes != reply.end() && changes->is_array()) page.changes = std::move(*changes);
  auto next = reply.find("next_cursor");
  if (next != reply.end() && next->is_string()) page.next_cursor = next->get<std::string>();
  auto hlc = reply.find("server_hlc");
  if (hlc != reply.end() && hlc->is_string()) page.server_hlc = hlc->get<std::string>();
  auto more = reply.find("has_more");
  page.has_more = more != reply.end() && more->is_boolean() && more->get<bool>();
  return page;
}

boost::asio::awaitable<CoreResult<void>> pull_changes(std::shared_ptr<AppState> state, ServerClient client,
                                                      Json bootstrap_reply) {
  std::shared_ptr<Store> store = state->store;
  auto reading = run_blocking(state->runtime, [store] { return store->pull_position(); });
  auto stored = co_await std::move(reading);
  if (!stored) co_return fail(stored.error());
  const PullPlan plan = plan_pull(bootstrap_reply, *stored);

  std::string cursor = plan.cursor;
  bool full = plan.full;
  std::int64_t generation = plan.generation;
  std::int64_t pages = 0;
  std::int64_t changes = 0;
  for (;;) {
    // Checked before each request, so at most kMaxPullPages requests are made. The change limit
    // counts changes already applied.
    if (pages >= kMaxPullPages || changes >= kMaxPullChanges) {
      co_return fail(CoreError::server_answered(502, "the server's pull did not come to an end"));
    }
    auto asking = server_call(client, "GET", pull_path(cursor));
    auto reply = co_await std::move(asking);
    if (!reply) co_return fail(reply.error());
    if (auto valid = check_pull_reply(*reply); !valid) co_return fail(valid.error());
    PullPage page = read_pull_page(std::move(*reply));
    ++pages;
    // A page whose `changes` was not an array adds nothing to the count.
    if (page.changes.is_array()) changes += static_cast<std::int64_t>(page.changes.size());
    // The same cursor again would ask for the same page for ever.
    if (page.has_more && page.next_cursor == cursor) {
      co_return fail(CoreError::server_answered(502, "the server repeated its pull cursor"));
    }
    cursor = page.next_cursor;
    store->clock().observe(page.server_hlc);
    // Copied here because `page` is moved into the lambda below.
    const bool more = page.has_more;

    auto applying = run_blocking(state->runtime, [store, page = std::move(page), generation] {
      return store->apply_pull_page(page.changes, generation, page.server_hlc, page.next_cursor);
    });
    auto applied = co_await std::move(applying);
    if (!applied) co_return fail(applied.error());
    if (!more) break;
    // Sent back to the beginning: what follows is a snapshot, so this pull
    // is a full one from here on, with its own generation and the sweep.
    if (cursor.empty() && !full) {
      full = true;
      generation = next_generation(generation);
    }
  }

  // Only a full pull sweeps, and it uses the generation its pages were applied under, including
  // one raised mid-loop.
  if (full) {
    auto sweeping = run_blocking(state->runtime, [store, generation] {
      return store->sweep_unseen(generation);
    });
    auto swept = co_await std::move(sweeping);
    if (!swept) co_return fail(swept.error());
  }
  // Stored after an incremental pull too. The epoch is the bootstrap's value from the plan, not
  // one read from a page.
  auto saving = run_blocking(state->runtime, [store, epoch = plan.access_epoch, generation] {
    return store->save_access_epoch(epoch, generation);
  });
  auto saved = co_await std::move(saving);
  if (!saved) co_return fail(saved.error());
  co_return CoreResult<void>{};
}

}  // namespace brantle::local
