#pragma once
// Signing this computer in to a workspace server and out again: the connect
// route (a standalone workspace becomes a server workspace, or a connected
// one is signed in again), the sign-out route, and the withdrawal of a
// device registration that both use.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/http/http.h"
#include "brantle-core/client/server_client.h"

namespace brantle::local {

struct AppState;
class Router;

// POST /api/desktop/connect {server, email, password, teamspace_root?}:
// logs in, registers the device, connects the store (or checks the account
// of a connected one), keeps the device token, runs one forced sync cycle
// and answers the desktop status.
boost::asio::awaitable<HttpResponse> connect_server(HttpRequest& req, std::shared_ptr<AppState> state);

// POST /api/desktop/sign-out: withdraws the device registration when the
// server can be reached, forgets the device token, answers the status. The
// workspace's data and server mode stay.
boost::asio::awaitable<HttpResponse> sign_out(HttpRequest& req, std::shared_ptr<AppState> state);

// Withdraws the registration that `token` stands for: the bootstrap names
// the device, then DELETE /api/sync/v1/devices/<id>. A reply without a
// device id sends no DELETE and is an error.
boost::asio::awaitable<CoreResult<void>> revoke_device(ServerClient client, std::string token);

// The name this device registers under: COMPUTERNAME when set (even empty),
// else HOSTNAME, else "Desktop". A value that is not UTF-8 counts as unset.
std::string device_name();

// 500 "Unable to keep the sign-in in the credential store: <failure>".
ApiError credential_store_error(std::string_view failure);

// The connect and sign-out routes.
void register_connect_routes(Router& routes);

}  // namespace brantle::local
