#include "apps/desktop/local/desktop/sync_cycle.h"

#include <chrono>
#include <optional>
#include <string>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/desktop/credentials.h"
#include "apps/desktop/local/desktop/notices.h"
#include "apps/desktop/local/desktop/pull.h"
#include "apps/desktop/local/desktop/status.h"
#include "apps/desktop/local/desktop/sync_loop.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/http/router.h"
#include "apps/desktop/local/http/runtime.h"
#include "apps/desktop/local/http/timer.h"
#include "brantle-core/client/page_document.h"
#include "brantle-core/client/push.h"
#include "brantle-core/client/server_client.h"

namespace brantle::local {

namespace {

enum class CycleEnd { Completed, NotAllowed };

// Clears `syncing` when a cycle ends without its status write (its task
// dropped at shut-down, or an exception): the flag never outlives the cycle.
class SyncingFlag {
 public:
  explicit SyncingFlag(AppState& state) : state_(state) { state_.sync_status.lock()->syncing = true; }
  ~SyncingFlag() {
    if (armed_) state_.sync_status.lock()->syncing = false;
  }
  SyncingFlag(const SyncingFlag&) = delete;
  SyncingFlag& operator=(const SyncingFlag&) = delete;
  void disarm() { armed_ = false; }

 private:
  AppState& state_;
  bool armed_ = true;
};

std::string now_text() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return format_timestamp(ms);
}

// How often the server lists (favorites, my work) are fetched at most.
constexpr std::chrono::seconds kListsRefreshEvery{900};

// The pages the server lists as favorites and as my work become offline
// targets. Nothing here fails the cycle: a failed request or store write
// leaves the targets as they were, and the refresh time moves only once the
// favorites are stored.
boost::asio::awaitable<void> refresh_server_lists(AppState& state, const ServerClient& client, bool forced) {
  Store& store = *state.store;
  auto settings = load_settings(store);
  if (!settings || settings->offline_whole_workspace) co_return;
  TimeSource& time = sync_time(state);
  if (auto at = state.sync_status.lock()->lists_refreshed_at; at && time.now() - *at < kListsRefreshEvery) co_return;
  auto may = may_sync_now(store, forced);
  if (!may || !*may) co_return;

  auto asking = server_call(client, "GET", "/api/favorites");
  auto favorites = co_await std::move(asking);
  if (!favorites) co_return;
  if (!store.replace_offline_set(collect_page_ids(*favorites), OfflineReason::Favorite)) co_return;

  auto asking_work = server_call(client, "GET", "/api/my-work");
  auto my_work = co_await std::move(asking_work);
  if (my_work && !store.replace_offline_set(collect_page_ids(*my_work), OfflineReason::MyWork)) co_return;

  state.sync_status.lock()->lists_refreshed_at = time.now();
}

// Steps 7 to 17 of the cycle: everything between building the client and
// recording the outcome.
boost::asio::awaitable<CoreResult<CycleEnd>> cycle_steps(std::shared_ptr<AppState> state, ServerClient client,
                                                         bool forced) {
  Store& store = *state->store;

  // Before the policy gate: the lists ask the policy themselves.
  auto lists = refresh_server_lists(*state, client, forced);
  co_await std::move(lists);

  auto may = may_sync_now(store, forced);
  if (!may) co_return fail(may.error());
  if (!*may) co_return CycleEnd::NotAllowed;

  auto info = store.workspace_info();
  if (!info) co_return fail(info.error());
  if (!info->server_mode) co_return fail(CoreError::invalid_input("connect the workspace to a server first"));

  // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
  auto asked = bootstrap(client);
  auto boot = co_await std::move(asked);
  if (!boot) co_return fail(boot.error());
  {
    std::string server_hlc;
    if (boot->is_object()) {
      auto it = boot->find("server_hlc");
      if (it != boot->end() && it->is_string()) server_hlc = it->get<std::string>();
    }
    store.clock().observe(server_hlc);
  }

  auto push = push_outbox(state->store, client);
  auto pushed = co_await std::move(push);
  if (!pushed) co_return fail(pushed.error());

  auto pulling = pull_changes(state, client, *boot);
  auto pulled = co_await std::move(pulling);
  if (!pulled) co_return fail(pulled.error());

  // The documents of the pages kept offline that have none or a stale one,
  // fetched one after another; the first failure ends the cycle.
  auto settings = load_settings(store);
  if (!settings) co_return fail(settings.error());
  auto targets = store.document_targets(settings->offline_whole_workspace);
  if (!targets) co_return fail(targets.error());
  for (DocTarget& target : *targets) {
    auto fetching =
        pull_page_document(state->store, client, target.page_id, std::move(target.epoch), std::move(target.state_vector));
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return fail(fetched.error());
  }

  // Changes made while the cycle ran go out now rather than a cycle later.
  auto push_again = push_outbox(state->store, client);
  auto pushed_again = co_await std::move(push_again);
  if (!pushed_again) co_return fail(pushed_again.error());
  co_return CycleEnd::Completed;
}

}  // namespace

boost::asio::awaitable<SyncResult> run_sync_cycle(std::shared_ptr<AppState> state, bool forced) {
  Store& store = *state->store;
  auto info = store.workspace_info();
  if (!info) co_return std::unexpected(api_error_from(info.error()));
  if (!info->server_mode || !info->server_url) co_return SyncResult{};

  // The credential store may wait on D-Bus: read it off the worker threads.
  auto reading = run_blocking(state->runtime, [state] { return load_credential(*state); });
  auto read = co_await std::move(reading);
  std::optional<std::string> token = read ? std::move(*read) : std::nullopt;
  if (!token) {
    state->sync_status.lock()->needs_sign_in = true;
    co_return SyncResult{};
  }

  store.mark_unmetered();
  auto waiting = state->sync_lock.lock();
  auto held = co_await std::move(waiting);
  SyncingFlag syncing(*state);

  CoreResult<CycleEnd> end = fail(CoreError::invalid_input("no server client"));
  std::optional<ServerClient> client;
  if (auto made = ServerClient::create(*info->server_url); !made) {
    end = fail(made.error());
  } else {
    made->token = std::move(*token);
    client = std::move(*made);
    auto steps = cycle_steps(state, *client, forced);
    end = co_await std::move(steps);
    // Open editors get what the cycle stored, and rooms whose page went away
    // or got a new document epoch are reset; also after a failed cycle.
    state->rooms.publish(*state->store);
  }

  SyncResult result;
  {
    auto status = state->sync_status.lock();
    status->syncing = false;
    if (end) {
      status->last_sync_at = now_text();
      status->last_error.reset();
      status->needs_sign_in = false;
    } else {
      status->needs_sign_in = end.error().kind == CoreErrorKind::NotSignedIn;
      status->last_error = end.error().text();
      result = std::unexpected(api_error_from(end.error()));
    }
  }
  syncing.disarm();
  // The server's inbox, only after a cycle that ran to its end; it never
  // changes the outcome.
  if (end && *end == CycleEnd::Completed && client) {
    try {
      auto inbox = fetch_server_notifications(state, *client, sync_time(*state));
      co_await std::move(inbox);
    } catch (...) {
    }
  }
  held.release();
  co_return result;
}

boost::asio::awaitable<HttpResponse> sync_now(HttpRequest&, std::shared_ptr<AppState> state) {
  state->store->mark_unmetered();
  auto cycle = run_sync_cycle(state, true);
  auto ran = co_await std::move(cycle);
  if (!ran) co_return error_reply(ran.error());
  auto building = run_blocking(state->runtime, [state] { return status_json(*state); });
  auto status = co_await std::move(building);
  if (!status) co_return error_reply(status.error());
  co_return api_response(std::move(*status));
}

boost::asio::awaitable<HttpResponse> desktop_status(HttpRequest&, std::shared_ptr<AppState> state) {
  auto building = run_blocking(state->runtime, [state] { return status_json(*state); });
  auto status = co_await std::move(building);
  if (!status) co_return error_reply(status.error());
  co_return api_response(std::move(*status));
}

void register_desktop_sync_routes(Router& r) {
  r.add("/api/desktop/status", "GET", desktop_status);
  r.add("/api/desktop/sync", "POST", sync_now);
  r.add("/api/desktop/sync-settings", "GET", plain_handler<get_sync_settings>());
  r.add("/api/desktop/sync-settings", "PATCH", plain_handler<update_sync_settings>());
}

}  // namespace brantle::local
