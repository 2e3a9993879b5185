/*
 * Builds the local server's single router: each area adds its own routes, then the asset fallback,
 * the guard layer and the shared state are set. The returned router keeps the state alive through
 * both the layer's capture and set_state.
 */
#include "apps/desktop/local/api_router.h"

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/assets.h"
#include "apps/desktop/local/databases.h"
#include "apps/desktop/local/comments.h"
#include "apps/desktop/local/desktop/connect.h"
#include "apps/desktop/local/desktop/issues_offline.h"
#include "apps/desktop/local/desktop/sync_cycle.h"
#include "apps/desktop/local/desktop/system_settings.h"
#include "apps/desktop/local/documents/documents.h"
#include "apps/desktop/local/files/files.h"
#include "apps/desktop/local/fixed_answers.h"
#include "apps/desktop/local/guard.h"
#include "apps/desktop/local/knowledge.h"
#include "apps/desktop/local/meetings/meeting_library.h"
#include "apps/desktop/local/meetings/meeting_routes.h"
#include "apps/desktop/local/other.h"
#include "apps/desktop/local/pages.h"
#include "apps/desktop/local/transcription/transcription.h"
#include "apps/desktop/local/transcription/transcription_queue.h"
#include "apps/desktop/local/updates.h"
#include "apps/desktop/local/work.h"

namespace brantle::local {

// Each area registers its own routes in its own file (register_*_routes).
std::shared_ptr<Router> api_router(std::shared_ptr<AppState> state) {
  auto router = std::make_shared<Router>();
  register_page_routes(*router);
  register_knowledge_routes(*router);
  register_document_routes(*router);
  register_fixed_answer_routes(*router);
  register_database_routes(*router);
  register_comment_routes(*router);
  register_work_routes(*router);
  register_other_routes(*router);
  register_desktop_list_routes(*router);
  register_desktop_sync_routes(*router);
  register_connect_routes(*router);
  register_system_settings_routes(*router);
  register_transcription_routes(*router);
  register_meeting_routes(*router);
  register_files_routes(*router);
  register_meeting_library_routes(*router);
  register_transcription_queue_routes(*router);
  register_update_routes(*router);
  // Requests that match no API route are served as web-interface assets.
  router->set_fallback([](const HttpRequest& req) { return serve_asset(req); });
  // The lambda copies the shared pointer, so the guard sees the same AppState on every request.
  router->set_layer([state](const HttpRequest& req) { return guard(*state, req); });
  // Moved only after the layer copied it; moving it before that line would leave the guard's
  // capture empty.
  router->set_state(std::move(state));
  return router;
}

}  // namespace brantle::local
