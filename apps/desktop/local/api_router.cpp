#include "apps/desktop/local/api_router.h"

#include "apps/desktop/local/app_state.h"

namespace brantle::local {

std::shared_ptr<Router> api_router(std::shared_ptr<AppState> state) {
  auto router = std::make_shared<Router>();
  router->set_fallback([](const HttpRequest&) { return HttpResponse::empty(404); });
  router->set_state(std::move(state));
  return router;
}

}  // namespace brantle::local
