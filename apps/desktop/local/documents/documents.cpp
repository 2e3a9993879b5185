#include "apps/desktop/local/documents/documents.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/documents/document_session.h"
#include "apps/desktop/local/http/extract.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/http/router.h"

namespace brantle::local {
namespace {

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header of that name lists `token` (any case).
bool header_lists(const HttpRequest& req, std::string_view name, std::string_view token) {
  for (std::string_view v : req.headers_named(name)) {
    for (;;) {
      auto comma = v.find(',');
      if (iequals(trim_spaces(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The HTTP layer's refusals of a request that is no WebSocket upgrade.
std::optional<HttpResponse> upgrade_refusal(const HttpRequest& req) {
  if (req.method != "GET") return HttpResponse::text(405, "Request method must be `GET`");
  if (!header_lists(req, "Connection", "upgrade")) {
    return HttpResponse::text(400, "Connection header did not include 'upgrade'");
  }
  auto upgrade = req.header("Upgrade");
  if (!upgrade || !iequals(trim_spaces(*upgrade), "websocket")) {
    return HttpResponse::text(400, "`Upgrade` header did not include 'websocket'");
  }
  if (!req.header("Sec-WebSocket-Key")) return HttpResponse::text(400, "`Sec-WebSocket-Key` header missing");
  auto version = req.header("Sec-WebSocket-Version");
  if (!version || trim_spaces(*version) != "13") {
    return HttpResponse::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!req.connection) {
    return HttpResponse::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<HttpResponse> open_document_socket(HttpRequest& req, std::shared_ptr<AppState> state) {
  auto id = path_uuid(req);
  if (!id) co_return error_reply(std::move(id.error()));
  auto query = query_params(req, {"epoch"});
  if (!query) co_return error_reply(std::move(query.error()));
  if (auto refusal = upgrade_refusal(req)) co_return error_reply(std::move(*refusal));

  auto page = get_page(*state->store, *id);
  if (!page) co_return error_reply(page.error());
  if (page->trashed) co_return error_reply(ApiError::make(400, "The page is in the trash"));
  const std::string epoch = page_epoch(*page);
  if (auto held = query->find("epoch"); held != query->end() && held->second != epoch) {
    co_return error_reply(ApiError::make(400, "The document state changed. Refresh the page"));
  }
  // The version first: the state read after it holds everything up to it.
  const std::uint64_t version = state->store->doc_version();
  auto stored = state->store->page_doc_state(*id);
  if (!stored) co_return error_reply(stored.error());
  if (!*stored) {
    co_return error_reply(
        ApiError::make(404, "This page is not on this device yet. Open it again with a connection to download it"));
  }

  RoomMembership membership = state->rooms.join(*id, epoch, **stored, version);
  // Content stored behind the room (by the sync cycle) before this session
  // subscribed would reach it only at the next publish: the stored state is
  // read again and taken into the room (not decoded when the room wrote it).
  // A room that already holds every write of the page's document (the usual
  // case for a room with sessions) needs no second read.
  std::vector<std::uint8_t> first = std::move(**stored);
  const std::uint64_t again_version = state->store->doc_version();
  auto row_version = state->store->page_doc_version(*id);
  if (!row_version || !membership.doc->holds(*row_version)) {
    if (auto again = state->store->page_doc_state(*id); again && *again) {
      membership.doc->absorb(**again, again_version);
      first = std::move(**again);
    }
  }
  // The room's document, taken now that the session listens: an update
  // committed after this is also relayed to it (one it gets twice is
  // harmless), and none committed before is missing. A room whose document
  // could not be decoded sends the stored state as read.
  if (auto whole = membership.doc->encode_state()) first = std::move(*whole);

  HttpResponse taken;
  taken.detached = true;
  co_await start_document_session(*req.connection, state, *id, std::move(first), std::move(membership),
                                  page->permission >= 3);
  co_return taken;
}

void register_document_routes(Router& routes) { routes.add("/api/pages/{id}/sync", "GET", open_document_socket); }

}  // namespace brantle::local
