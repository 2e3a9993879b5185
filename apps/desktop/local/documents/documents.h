#pragma once
// The page-document WebSocket (/api/pages/{id}/sync): the upgrade handler,
// which checks the page and hands the connection to a document session.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "apps/desktop/local/http/http.h"

namespace brantle::local {

struct AppState;
class Router;

// GET /api/pages/{id}/sync: checks the page and the epoch the client holds,
// joins the page's room and hands the upgraded connection to a session.
boost::asio::awaitable<HttpResponse> open_document_socket(HttpRequest& req, std::shared_ptr<AppState> state);

// The document socket's route.
void register_document_routes(Router& routes);

}  // namespace brantle::local
