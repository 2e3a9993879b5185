#pragma once
// The page-document WebSocket (/api/pages/{id}/sync): the upgrade handler,
// and the save of one editor update that each session runs per message.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>

#include "apps/desktop/local/http.h"
#include "brantle-core/common/core_error.h"
#include "brantle-core/common/uuid.h"
#include "brantle-core/store/store.h"

namespace brantle::local {

struct AppState;

// The most a client message (and so any one frame) may hold.
inline constexpr std::size_t kDocSocketMessageLimit = 524'288;

// GET /api/pages/{id}/sync: checks the page and the epoch the client holds,
// joins the page's room and hands the upgraded connection to a session.
boost::asio::awaitable<HttpResponse> open_document_socket(HttpRequest& req, std::shared_ptr<AppState> state);

// Saves one editor update (blocking: run it on the blocking pool). Never
// throws; a failure of any kind is an error value.
CoreResult<DocUpdateSave> save_document_update(Store& store, const Uuid& page_id, std::span<const std::uint8_t> update);

}  // namespace brantle::local
