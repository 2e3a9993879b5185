/*
 * Serves a page's attachments through the workspace server while keeping the local store in step.
 * Each route parses the id, then asks file_server_access for NoServer, SignedOut or Ready, and
 * only Ready talks to the server. Listing refreshes the page's rows from the server within a time
 * limit and then answers from the store, upload checks the page and server before reading its
 * multipart body and retries once after a forced sync on a 404, and delete removes the file on the
 * server before the local row. Every failure becomes a FileError through file_error and is
 * answered by file_error_response.
 */
#include "apps/desktop/local/files/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <utility>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/async_sync.h"
#include "apps/desktop/local/http/body_reader.h"
#include "apps/desktop/local/desktop/credentials.h"
#include "apps/desktop/local/desktop/sync_cycle.h"
#include "apps/desktop/local/http/extract.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/http/multipart.h"
#include "apps/desktop/local/http/router.h"
#include "apps/desktop/local/http/runtime.h"

namespace brantle::local {

ApiError task_failed_error(CoreError failure) {
  return ApiError::make(500, "Internal error: " + std::move(failure.message));
}

namespace {

constexpr std::string_view kGone = "This file was deleted, or you no longer have access to it.";
// Answered with 409 "needs_server" when an upload finds no server configured.
constexpr std::string_view kNeedsServer =
    "Files are kept on a Brantle server. Connect this workspace to one under More → Sync and server to attach files.";
// Message of 503 "signed_out".
constexpr std::string_view kSignIn = "Sign in to the server again under More → Sync and server.";
// Message of 503 "offline".
constexpr std::string_view kOffline = "The server cannot be reached. Try again when this device is online.";
// Message of 503 "too_large", given for every NetworkPolicy failure.
constexpr std::string_view kTooLarge = "This file is larger than the space for attachments on this device.";

// Uploads are multipart forms of up to 100 MiB.
constexpr std::size_t kUploadBodyLimit = 104'857'600;

// Atomic because a test may change it while routes read it on other threads; each list loads it
// again, so a new value applies from the next request.
std::atomic<std::int64_t> list_refresh_limit_ms{10'000};

// Arguments come as status, code, message, the reverse of the FileError field order.
FileError make_error(std::uint16_t status, std::string_view code, std::string_view message) {
  return FileError{std::string(message), std::string(code), status};
}

HttpResponse reply_of(const FileError& e) { return file_error_response(e); }

}  // namespace

namespace files_testing {
void set_list_refresh_limit(std::chrono::milliseconds limit) { list_refresh_limit_ms = limit.count(); }
}  // namespace files_testing

// NotFound and a server 404 both give the gone message. Any other server status is kept only in
// the range 100 to 999, e.g. 0 becomes 502. Policy, network and sign-in failures give 503 with
// their fixed codes, and every other kind goes through api_error_from under "error".
FileError file_error(CoreError error) {
  switch (error.kind) {
    case CoreErrorKind::NotFound:
      return make_error(404, "not_found", kGone);
    case CoreErrorKind::ServerAnswered:
      if (error.status == 404) return make_error(404, "not_found", kGone);
      return make_error(error.status >= 100 && error.status <= 999 ? error.status : 502, "error", error.message);
    case CoreErrorKind::NetworkPolicy:
      return make_error(503, "too_large", kTooLarge);
    case CoreErrorKind::Network:
      return make_error(503, "offline", kOffline);
    case CoreErrorKind::NotSignedIn:
      return make_error(503, "signed_out", kSignIn);
    default:
      return file_error(api_error_from(std::move(error)));
  }
}

FileError file_error(const ApiError& error) { return make_error(error.status, "error", error.message); }

// no-store keeps a browser from caching an error in place of the file.
HttpResponse file_error_response(const FileError& error) {
  return HttpResponse::json(error.status, Json{{"code", error.code}, {"error", error.message}})
      .with_header("cache-control", "no-store");
}

HttpResponse file_reply(FileResult<Json> result) {
  if (!result) return reply_of(result.error());
  return HttpResponse::json(200, *result);
}

// An empty created_at becomes JSON null; the url is the download route of this file.
Json file_json(const FileRow& row) {
  std::string id = row.id.to_string();
  return Json{{"created_at", row.created_at.empty() ? Json(nullptr) : Json(row.created_at)},
              {"id", id},
              {"mime", row.mime},
              {"name", row.name},
              {"size", row.size},
              {"url", "/api/files/" + id}};
}

Json file_list_json(const std::vector<FileRow>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(file_json(row));
  return out;
}

boost::asio::awaitable<FileResult<ServerAccess>> file_server_access(std::shared_ptr<AppState> state) {
  Store& store = *state->store;
  auto info = store.workspace_info();
  if (!info) co_return std::unexpected(file_error(std::move(info.error())));
  // Either a workspace outside server mode or one without an address counts as no server.
  if (!info->server_mode || !info->server_url) co_return ServerAccess{NoServer{}};
  store.mark_unmetered();
  // The credential store may block (D-Bus); a failed read counts as no token.
  auto reading = run_blocking(state->runtime, [state] { return load_credential(*state); });
  auto token = co_await std::move(reading);
  // A task that failed and a missing token both count as signed out.
  if (!token || !*token) co_return ServerAccess{SignedOut{}};
  auto client = ServerClient::create(*info->server_url);
  if (!client) co_return std::unexpected(file_error(std::move(client.error())));
  // The token is set on the client and also kept in Ready, because the download passes it
  // separately to fetch_to_sink.
  client->token = **token;
  co_return ServerAccess{Ready{std::move(*client), std::move(**token)}};
}

namespace {

// The server's list of the page's files taken into the store: rows named
// by it are written, every other row of the page (and its cached copy) is
// removed. False when the refresh was abandoned; what it wrote stays.
boost::asio::awaitable<bool> refresh_page_files(std::shared_ptr<AppState> state, ServerClient client, Uuid page_id) {
  Store& store = *state->store;
  auto asked = server_call(client, "GET", fmt::format("/api/pages/{}/files", page_id.to_string()));
  auto listed = co_await std::move(asked);
  if (!listed) co_return false;
  // Only a list is a list: anything else (an object, a portal's HTML page)
  // must not empty the page of its cached copies.
  if (!listed->is_array()) co_return false;
  std::vector<Uuid> kept;
  for (const auto& element : *listed) {
    // An element the store yields no id for is not kept, so a row with its id is deleted below.
    auto id = store.upsert_file(page_id, element);
    if (!id) co_return false;
    if (*id) kept.push_back(**id);
  }
  auto rows = store.list_page_files(page_id);
  if (!rows) co_return false;
  for (const auto& row : *rows) {
    if (std::find(kept.begin(), kept.end(), row.id) != kept.end()) continue;
    // The first failure abandons the refresh; rows written or deleted before it stay so.
    if (!store.delete_file(row.id)) co_return false;
  }
  co_return true;
}

}  // namespace

boost::asio::awaitable<HttpResponse> list_attachments(HttpRequest& req, std::shared_ptr<AppState> state) {
  auto page_id = path_uuid(req);
  if (!page_id) co_return error_reply(page_id.error());
  Store& store = *state->store;
  // The page must exist before the server is asked, so an unknown page fails without any network
  // call.
  auto page = get_page(store, *page_id);
  if (!page) co_return reply_of(file_error(page.error()));
  auto asking = file_server_access(state);
  auto access = co_await std::move(asking);
  if (!access) co_return reply_of(access.error());
  // NoServer and SignedOut skip the refresh and list the stored rows.
  if (auto* ready = std::get_if<Ready>(&*access)) {
    // The list never fails because of the server: a failed, refused or slow
    // refresh leaves the rows as they stand.
    auto refresh = refresh_page_files(state, ready->client, *page_id);
    // The timeout's result is ignored; the rows are read from the store either way.
    auto limited = with_timeout(std::move(refresh), std::chrono::milliseconds(list_refresh_limit_ms.load()));
    (void)co_await std::move(limited);
  }
  auto rows = store.list_page_files(*page_id);
  if (!rows) co_return reply_of(file_error(std::move(rows.error())));
  co_return HttpResponse::json(200, file_list_json(*rows));
}

namespace {

// Every failure is a 400; InvalidForm falls through to the generic message.
FileError form_error(MultipartReader::Failure failure) {
  switch (failure) {
    case MultipartReader::Failure::FileUnreadable:
      return make_error(400, "error", "The file could not be read (too large?)");
    case MultipartReader::Failure::FileMissing:
      return make_error(400, "error", "The file field is missing");
    case MultipartReader::Failure::InvalidForm:
      break;
  }
  return make_error(400, "error", "Invalid multipart form");
}

boost::asio::awaitable<CoreResult<FileRow>> send_file(const Ready& ready, AppState& state, const Uuid& page_id,
                                                      const MultipartReader::FilePart& file) {
  // Views the part's bytes without a copy; the form stays with the caller, so the same bytes can
  // be sent twice.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.bytes.data()), file.bytes.size());
  auto sent = upload_file(ready.client, state.store, page_id, file.file_name, file.content_type, bytes);
  co_return co_await std::move(sent);
}

}  // namespace

boost::asio::awaitable<FileResult<MultipartReader::FilePart>> read_upload_form(BodyReader& body,
                                                                               std::string boundary) {
  // The buffer grows as bytes arrive: a declared length is only a promise,
  // and a client that sends less must not cost the whole of it up front.
  MultipartReader form(std::move(boundary), 0);
  for (;;) {
    auto next = body.read();
    BodyChunk chunk = co_await std::move(next);
    switch (chunk.kind) {
      case BodyChunk::Kind::Data:
        // feed returns a failure only when the data so far cannot form a valid form.
        if (auto failed = form.feed(chunk.data)) co_return std::unexpected(form_error(*failed));
        break;
      case BodyChunk::Kind::End: {
        auto file = form.finish();
        if (!file) co_return std::unexpected(form_error(file.error()));
        co_return std::move(*file);
      }
      // TooLarge or Failed end the body early, and cut_off reports what that leaves the form
      // missing.
      case BodyChunk::Kind::TooLarge:
      case BodyChunk::Kind::Failed:
        co_return std::unexpected(form_error(form.cut_off()));
    }
  }
}

boost::asio::awaitable<HttpResponse> upload_attachment(HttpRequest& req, std::shared_ptr<AppState> state) {
  auto page_id = path_uuid(req);
  if (!page_id) co_return error_reply(page_id.error());
  auto boundary = form_boundary(req);
  if (!boundary) co_return error_reply(boundary.error());
  // The body can be read only once, and a missing reader means it was consumed already.
  if (!req.body_reader) co_return reply_of(make_error(500, "error", "Internal error: the body was read already"));

  auto page = get_page(*state->store, *page_id);
  if (!page) co_return reply_of(file_error(page.error()));
  // A page in the trash still takes attachments.
  if (page->permission < 3) co_return reply_of(make_error(403, "error", "You can only read this page"));
  auto asking = file_server_access(state);
  auto access = co_await std::move(asking);
  if (!access) co_return reply_of(access.error());
  if (std::holds_alternative<NoServer>(*access)) co_return reply_of(make_error(409, "needs_server", kNeedsServer));
  if (std::holds_alternative<SignedOut>(*access)) co_return reply_of(file_error(CoreError::not_signed_in()));
  const Ready& ready = std::get<Ready>(*access);

  // The body is read only after the page, permission and server checks, so a refused upload never
  // takes its bytes.
  auto reading = read_upload_form(*req.body_reader, std::move(*boundary));
  auto form = co_await std::move(reading);
  if (!form) co_return reply_of(form.error());

  auto first = send_file(ready, *state, *page_id, *form);
  auto sent = co_await std::move(first);
  if (!sent && sent.error().kind == CoreErrorKind::ServerAnswered && sent.error().status == 404) {
    // The page is not on the server yet: one forced cycle pushes it, then
    // the same file is sent once more.
    auto cycle = run_sync_cycle(state, true);
    auto synced = co_await std::move(cycle);
    if (!synced) co_return reply_of(file_error(synced.error()));
    auto again = send_file(ready, *state, *page_id, *form);
    // The second result is final: another 404 is answered as gone.
    sent = co_await std::move(again);
  }
  if (!sent) co_return reply_of(file_error(std::move(sent.error())));
  co_return HttpResponse::json(200, file_json(*sent));
}

boost::asio::awaitable<HttpResponse> delete_attachment(HttpRequest& req, std::shared_ptr<AppState> state) {
  auto file_id = path_uuid(req);
  if (!file_id) co_return error_reply(file_id.error());
  auto asking = file_server_access(state);
  auto access = co_await std::move(asking);
  if (!access) co_return reply_of(access.error());
  // Without a server no attachment can be deleted, so the answer is 404 gone.
  if (std::holds_alternative<NoServer>(*access)) co_return reply_of(file_error(CoreError::not_found("file")));
  if (std::holds_alternative<SignedOut>(*access)) co_return reply_of(file_error(CoreError::not_signed_in()));
  const Ready& ready = std::get<Ready>(*access);

  auto call = server_call(ready.client, "DELETE", fmt::format("/api/files/{}", file_id->to_string()));
  auto deleted = co_await std::move(call);
  // Gone on the server already: the local copy goes too.
  bool gone = deleted || (deleted.error().kind == CoreErrorKind::ServerAnswered && deleted.error().status == 404);
  if (!gone) co_return reply_of(file_error(std::move(deleted.error())));
  // The local row and copy go only after the server has deleted the file or no longer knows it.
  if (auto r = state->store->delete_file(*file_id); !r) co_return reply_of(file_error(std::move(r.error())));
  co_return HttpResponse::empty(204);
}

void register_files_routes(Router& r) {
  r.add("/api/pages/{id}/files", "GET", list_attachments);
  // Streaming, so the handler reads the body through body_reader itself and no earlier step reads
  // it first.
  r.add_streaming("/api/pages/{id}/files", "POST", upload_attachment);
  r.add("/api/files/{id}", "GET", download_attachment);
  r.add("/api/files/{id}", "DELETE", delete_attachment);
  r.add("/api/files/{id}/metadata", "GET", attachment_metadata);
  // Applies to the POST on this path and caps the upload body at 100 MiB.
  r.set_body_limit("/api/pages/{id}/files", kUploadBodyLimit);
}

}  // namespace brantle::local
