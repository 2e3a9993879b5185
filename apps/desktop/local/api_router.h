#pragma once
// api_router: the one router of the local server.

#include <memory>

#include "apps/desktop/local/http/router.h"

namespace brantle::local {

struct AppState;

// Every API route, the web-interface fallback and the request guard in front
// of all of it; the state goes to every handler.
std::shared_ptr<Router> api_router(std::shared_ptr<AppState> state);

}  // namespace brantle::local
