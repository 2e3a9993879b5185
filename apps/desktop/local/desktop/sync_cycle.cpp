#include "apps/desktop/local/desktop/sync_cycle.h"

#include <chrono>
#include <optional>
#include <string>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/desktop/credentials.h"
#include "apps/desktop/local/desktop/pull.h"
#include "apps/desktop/local/desktop/status.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/router.h"
#include "apps/desktop/local/runtime.h"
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

// Steps 6 to 17 of the cycle: everything between taking the lock and
// recording the outcome.
boost::asio::awaitable<CoreResult<CycleEnd>> cycle_steps(std::shared_ptr<AppState> state, std::string server_url,
                                                         std::string token, bool forced) {
  Store& store = *state->store;
  auto made = ServerClient::create(server_url);
  if (!made) co_return fail(made.error());
  ServerClient client = std::move(*made);
  client.token = std::move(token);

  // Step 7, the refresh of the server lists (favorites, my work), is not
  // built yet.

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

  // Steps 16 (page documents), 17 (the second push) and 18 (publishing into
  // open page rooms) are not built yet: a cycle is bootstrap, push and pull.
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

  auto steps = cycle_steps(state, *info->server_url, std::move(*token), forced);
  auto end = co_await std::move(steps);

  // Step 20, the server's notifications after a completed cycle, is not
  // built yet.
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
