/*
 * Builds the JSON replies of the desktop sync screen from the store, the stored credential and the
 * shared sync status. status_json joins workspace info, whether a token is stored, the network
 * gate, the settings and the status counters into one object. sync_settings_json gives the
 * settings view, and update_sync_settings returns that view after merging a request body into the
 * loaded settings and saving them. Both builders call mark_unmetered before reading
 * connection_kind, and any store error returns as an API error before JSON is built.
 */
#include "apps/desktop/local/desktop/status.h"

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/desktop/credentials.h"
#include "apps/desktop/local/http/extract.h"

namespace brantle::local {

namespace {

// The 400 message when `network` is present, not null, and not a name parse_network accepts.
constexpr std::string_view kNetworkRefused = "Choose Wi-Fi only, Wi-Fi and mobile data, or Manual";

// An absent value becomes a JSON null, so the key is always present in the reply.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json network_name(SyncNetwork network) { return network_text(network); }

Json connection_name(ConnectionKind kind) { return connection_kind_name(kind); }

ApiResult status_json(AppState& state) {
  Store& store = *state.store;
  auto info = store.workspace_info();
  if (!info) return std::unexpected(api_error_from(info.error()));
  // The token itself goes out of scope at once; only its presence counts.
  bool signed_in = info->server_mode && load_credential(state).has_value();
  store.mark_unmetered();
  ConnectionKind kind = store.connection_kind();
  bool paused = false;
  if (signed_in) {
    // Asked unforced, so `paused` is true when the network policy would hold back a background
    // cycle now. It stays false when not signed in.
    auto may = may_sync_now(store, false);
    if (!may) return std::unexpected(api_error_from(may.error()));
    paused = !*may;
  }
  auto settings = load_settings(store);
  if (!settings) return std::unexpected(api_error_from(settings.error()));

  // The sync status first, the store's lock second (inside each call).
  auto status = state.sync_status.lock();
  auto pending = store.outbox_count();
  if (!pending) return std::unexpected(api_error_from(pending.error()));
  auto issues = store.open_issue_count();
  if (!issues) return std::unexpected(api_error_from(issues.error()));
  // True when no token is stored or the last cycle ended with NotSignedIn, and never for a
  // standalone workspace.
  bool needs_sign_in = info->server_mode && (!signed_in || status->needs_sign_in);
  // A folder name that is not UTF-8 is shown with U+FFFD for its bad bytes.
  std::string data_dir = valid_utf8(state.data_dir.string());
  return Json{{"connection", connection_name(kind)},
              {"data_dir", std::move(data_dir)},
              {"device_id", info->device_id.to_string()},
              {"issues", static_cast<std::uint64_t>(*issues)},
              {"last_error", optional_json(status->last_error)},
              {"last_sync_at", optional_json(status->last_sync_at)},
              {"mode", info->server_mode ? "server" : "standalone"},
              {"needs_sign_in", needs_sign_in},
              {"paused", paused},
              {"pending_changes", static_cast<std::uint64_t>(*pending)},
              {"policy", network_name(settings->network)},
              {"server_url", optional_json(info->server_url)},
              {"signed_in", signed_in},
              {"syncing", status->syncing},
              {"user_name", optional_json(info->user_name)},
              {"workspace_name", info->name}};
}

ApiResult sync_settings_json(AppState& state) {
  state.store->mark_unmetered();
  auto settings = load_settings(*state.store);
  if (!settings) return std::unexpected(api_error_from(settings.error()));
  return Json{{"attachments_wifi_only", settings->attachments_wifi_only},
              {"network", network_name(settings->network)},
              {"offline_whole_workspace", settings->offline_whole_workspace},
              {"connection", connection_name(state.store->connection_kind())}};
}

HttpResponse get_sync_settings(HttpRequest&, AppState& state) { return api_response(sync_settings_json(state)); }

// Keys are optional: a null `network`, a non-boolean flag or a body that is not an object leaves
// that part unchanged, yet the settings are still saved.
HttpResponse update_sync_settings(HttpRequest& req, AppState& state) {
  auto body = json_body(req);
  if (!body) return error_reply(body.error());
  auto settings = load_settings(*state.store);
  if (!settings) return error_reply(settings.error());
  if (body->is_object()) {
    if (auto it = body->find("network"); it != body->end() && !it->is_null()) {
      // A non-string network such as 3 is refused just like an unknown name.
      auto network = it->is_string() ? parse_network(it->get_ref<const std::string&>()) : std::nullopt;
      if (!network) return error_reply(ApiError::make(400, std::string(kNetworkRefused)));
      settings->network = *network;
    }
    if (auto it = body->find("offline_whole_workspace"); it != body->end() && it->is_boolean()) {
      settings->offline_whole_workspace = it->get<bool>();
    }
    if (auto it = body->find("attachments_wifi_only"); it != body->end() && it->is_boolean()) {
      settings->attachments_wifi_only = it->get<bool>();
    }
  }
  if (auto saved = state.store->save_settings(*settings); !saved) return error_reply(saved.error());
  // Notified only after the save succeeds, so the woken loop reads the new settings.
  state.changed.notify();
  // Rebuilt from the store rather than from `settings`, so the reply also carries the current
  // connection kind.
  return api_response(sync_settings_json(state));
}

}  // namespace brantle::local
