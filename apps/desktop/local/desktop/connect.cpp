/*
 * Signs the computer in to a workspace server and out again. The connect route logs in with email
 * and password, registers this device under the session cookie, logs out, and puts the issued
 * device token on the client. A standalone workspace then goes through join_server (bootstrap,
 * teamspace check, clock, store connection, settings). A workspace already in server mode only
 * checks that the bootstrap's account matches the stored user. Last, the token goes to the
 * credential store, needs_sign_in clears, one forced sync cycle runs and the reply is the status
 * JSON. Sign-out and the account-mismatch path both withdraw the registration through
 * revoke_device.
 */
#include "apps/desktop/local/desktop/connect.h"

#include <optional>
#include <string>
#include <utility>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/desktop/credentials.h"
#include "apps/desktop/local/desktop/status.h"
#include "apps/desktop/local/desktop/sync_cycle.h"
#include "apps/desktop/local/env.h"
#include "apps/desktop/local/http/extract.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/http/router.h"
#include "apps/desktop/local/http/runtime.h"
#include "brantle-core/client/server_address.h"
#include "brantle-core/common/unicode_text.h"
#include "brantle-core/store/store.h"

namespace brantle::local {

namespace {

// The request body: a key counts only when its value is a string.
struct ConnectBody {
  // Raw address text, checked later by normalize_server_address; empty when the key is missing or
  // not a string.
  std::string server;
  std::string email;
  std::string password;
  // Set only from a string value; Uuid::parse yields an optional, so a malformed id leaves this
  // empty and join_server then skips the teamspace check.
  std::optional<Uuid> teamspace_root;
};

// Missing key, a non-string value and a non-object all give an empty string, so callers treat
// empty as "not given".
std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ConnectBody read_connect_body(const Json& body) {
  // teamspace_root starts empty and is filled only below, because it is parsed rather than copied.
  ConnectBody out{text_member(body, "server"), text_member(body, "email"), text_member(body, "password"), {}};
  if (body.is_object()) {
    auto it = body.find("teamspace_root");
    if (it != body.end() && it->is_string()) out.teamspace_root = Uuid::parse(it->get_ref<const std::string&>());
  }
  return out;
}

ApiError bad_request(std::string message) { return ApiError::make(400, std::move(message)); }

// user.id of a bootstrap reply; none when missing or not a UUID.
std::optional<Uuid> account_of(const BootstrapReply& boot) {
  if (!boot.is_object()) return std::nullopt;
  auto user = boot.find("user");
  if (user == boot.end() || !user->is_object()) return std::nullopt;
  std::string id = text_member(*user, "id");
  // An empty id and an id that does not parse as a UUID both give none.
  return id.empty() ? std::nullopt : Uuid::parse(id);
}

// Steps of a standalone workspace after the device token was issued:
// bootstrap, account, teamspace check, clock, store, settings.
boost::asio::awaitable<std::optional<ApiError>> join_server(std::shared_ptr<AppState> state, ServerClient client,
                                                           std::string address,
                                                           std::optional<Uuid> teamspace_root) {
  // The client already carries the device token, so the bootstrap describes this device's account.
  auto asking = bootstrap(client);
  auto boot = co_await std::move(asking);
  if (!boot) co_return api_error_from(boot.error());
  auto user = account_of(*boot);
  // Without an account id, connect_to_server has no user to tie the workspace to.
  if (!user) co_return bad_request("the server did not name the account");

  // Only an explicit can_edit of false refuses. A page reply that is not an object, or has no
  // boolean can_edit, lets the connect go on.
  if (teamspace_root) {
    auto reading = server_call(client, "GET", "/api/pages/" + teamspace_root->to_string());
    auto page = co_await std::move(reading);
    if (!page) co_return api_error_from(page.error());
    if (page->is_object()) {
      auto can_edit = page->find("can_edit");
      if (can_edit != page->end() && can_edit->is_boolean() && !can_edit->get<bool>()) {
        co_return api_error_from(CoreError::read_only("this account cannot add pages to that teamspace"));
      }
    }
  }

  Store& store = *state->store;
  // The server's clock text (empty when missing) reaches the store's clock before
  // connect_to_server queues the local items.
  store.clock().observe(text_member(*boot, "server_hlc"));
  // account_of already proved boot is an object holding a "user" object here; a missing name gives
  // an empty string.
  std::string user_name = boot->is_object() ? text_member((*boot)["user"], "name") : std::string();

  // Queueing every local item is one long transaction: off the workers.
  auto connecting = run_blocking(state->runtime, [state, address, user = *user, user_name, teamspace_root] {
    return state->store->connect_to_server(address, user, user_name, teamspace_root);
  });
  auto connected = co_await std::move(connecting);
  if (!connected) co_return api_error_from(connected.error());

  auto settings = load_settings(store);
  if (!settings) co_return api_error_from(settings.error());
  // Desktop runtimes keep the whole workspace offline; mobile ones start with it off.
  settings->offline_whole_workspace = !runtime_is_mobile();
  if (auto saved = store.save_settings(*settings); !saved) co_return api_error_from(saved.error());
  // None means success; every failure above comes back as a value, not an exception.
  co_return std::nullopt;
}

}  // namespace

// The first variable that env_var returns wins, so COMPUTERNAME is preferred over HOSTNAME.
std::string device_name() {
  if (auto name = env_var("COMPUTERNAME")) return *name;
  if (auto name = env_var("HOSTNAME")) return *name;
  return "Desktop";
}

ApiError credential_store_error(std::string_view failure) {
  return ApiError::make(500, "Unable to keep the sign-in in the credential store: " + std::string(failure));
}

// The client is taken by value, so setting the token here leaves the caller's client untouched.
boost::asio::awaitable<CoreResult<void>> revoke_device(ServerClient client, std::string token) {
  client.token = std::move(token);
  auto asking = bootstrap(client);
  auto boot = co_await std::move(asking);
  if (!boot) co_return fail(boot.error());
  std::string device_id = text_member(*boot, "device_id");
  // Without an id the DELETE would hit the collection itself.
  if (device_id.empty()) co_return fail(CoreError::invalid_data("the server did not name this device"));
  // Encoding keeps the server-given id a single path segment.
  auto deleting = server_call(client, "DELETE", "/api/sync/v1/devices/" + encode_path_segment(device_id));
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return fail(deleted.error());
  co_return CoreResult<void>{};
}

boost::asio::awaitable<HttpResponse> connect_server(HttpRequest& req, std::shared_ptr<AppState> state) {
  auto parsed = json_body(req);
  if (!parsed) co_return error_reply(parsed.error());
  ConnectBody body = read_connect_body(*parsed);

  // Normalization failures carry their own message and become a 400.
  auto address = normalize_server_address(body.server);
  if (!address) co_return error_reply(bad_request(address.error()));
  // Only the email is trimmed; the password is sent exactly as typed.
  std::string email(trim_white_space(body.email));
  if (email.empty() || body.password.empty()) {
    co_return error_reply(bad_request("Enter the email and password of your account"));
  }

  Store& store = *state->store;
  auto info = store.workspace_info();
  if (!info) co_return error_reply(info.error());
  // A connected workspace accepts only its own server, and this is checked before any network
  // call. Example: a workspace on server A asked to connect to server B gets 409 at once.
  if (info->server_mode && (!info->server_url || *info->server_url != *address)) {
    co_return error_reply(ApiError::make(409, "This workspace is connected to another server"));
  }
  auto made = ServerClient::create(*address);
  if (!made) co_return error_reply(made.error());
  ServerClient client = std::move(*made);

  // Log in, register this device under the session, close the session.
  auto logging_in = send_request(client, "POST", "/api/auth/login", std::nullopt,
                                 Json{{"email", email}, {"password", body.password}});
  auto login = co_await std::move(logging_in);
  if (!login) co_return error_reply(login.error());
  // check_status turns a non-success status, such as rejected credentials, into the error reply.
  if (auto checked = check_status(*login); !checked) co_return error_reply(checked.error());
  // No Set-Cookie header, or one without a session cookie, leaves session empty and gives a 400.
  std::optional<std::string> session = login->set_cookie ? session_cookie(*login->set_cookie) : std::nullopt;
  if (!session) co_return error_reply(bad_request("the server did not open a session"));

  auto registering = send_request(client, "POST", "/api/sync/v1/devices", *session,
                                  Json{{"name", device_name()}, {"platform", "windows"}});
  auto registration = co_await std::move(registering);
  if (!registration) co_return error_reply(registration.error());
  auto issued = check_status(*registration);
  if (!issued) co_return error_reply(issued.error());

  // The session was needed only to register the device, so it is closed and the logout's outcome
  // is ignored.
  auto logging_out = send_request(client, "POST", "/api/auth/logout", *session, std::nullopt);
  co_await std::move(logging_out);

  // The token must be a string member of an object reply; anything else gives a 400.
  if (!issued->is_object() || !issued->contains("token") || !(*issued)["token"].is_string()) {
    co_return error_reply(bad_request("the server did not return a device token"));
  }
  std::string token = (*issued)["token"].get<std::string>();
  // From here on every call to the server authenticates with the device token, not the session.
  client.token = token;

  if (!info->server_mode) {
    auto joining = join_server(state, client, *address, body.teamspace_root);
    auto refused = co_await std::move(joining);
    if (refused) co_return error_reply(std::move(*refused));
  } else {
    // Signing in again: the account must be the one the data belongs to.
    auto asking = bootstrap(client);
    auto boot = co_await std::move(asking);
    if (!boot) co_return error_reply(boot.error());
    auto stored = store.user_id();
    if (!stored) co_return error_reply(stored.error());
    // On a different account the new registration is withdrawn (its outcome ignored) and the token
    // is never saved.
    if (account_of(*boot) != *stored) {
      auto revoking = revoke_device(client, token);
      co_await std::move(revoking);
      co_return error_reply(ApiError::make(409, "This workspace belongs to another account on that server"));
    }
  }

  // Writing to the credential store blocks, so it runs on the blocking pool. The result has two
  // layers: the pool's outcome, then save_credential's own expected.
  auto saving = run_blocking(state->runtime, [state, token] { return save_credential(*state, token); });
  auto saved = co_await std::move(saving);
  if (!saved) co_return error_reply(credential_store_error(saved.error().text()));
  if (!*saved) co_return error_reply(credential_store_error(saved->error()));

  // Cleared before the cycle, so the cycle runs as signed in; the lock is held only for this
  // statement.
  state->sync_status.lock()->needs_sign_in = false;
  // The first cycle's outcome shows in the status, never as this reply.
  auto cycle = run_sync_cycle(state, true);
  co_await std::move(cycle);

  auto building = run_blocking(state->runtime, [state] { return status_json(*state); });
  auto status = co_await std::move(building);
  if (!status) co_return error_reply(status.error());
  co_return api_response(std::move(*status));
}

// Sign-out: the registration is withdrawn only when the workspace has a server URL and a token can
// be read. A failed revoke is ignored, and the local credentials are then deleted.
boost::asio::awaitable<HttpResponse> sign_out(HttpRequest&, std::shared_ptr<AppState> state) {
  auto info = state->store->workspace_info();
  if (!info) co_return error_reply(info.error());
  if (info->server_url) {
    auto reading = run_blocking(state->runtime, [state] { return load_credential(*state); });
    auto read = co_await std::move(reading);
    // The outer check is the blocking pool's outcome; the inner one is load_credential's optional
    // token.
    if (read && *read) {
      auto made = ServerClient::create(*info->server_url);
      if (!made) co_return error_reply(made.error());
      auto revoking = revoke_device(std::move(*made), std::move(**read));
      co_await std::move(revoking);
    }
  }
  // Removes the entries under both credential services; its failures are ignored inside
  // delete_credentials.
  auto deleting = run_blocking(state->runtime, [state] { delete_credentials(*state); });
  co_await std::move(deleting);

  auto building = run_blocking(state->runtime, [state] { return status_json(*state); });
  auto status = co_await std::move(building);
  if (!status) co_return error_reply(status.error());
  co_return api_response(std::move(*status));
}

// Both routes are coroutines, so they are registered directly rather than through plain_handler.
void register_connect_routes(Router& r) {
  r.add("/api/desktop/connect", "POST", connect_server);
  r.add("/api/desktop/sign-out", "POST", sign_out);
}

}  // namespace brantle::local
