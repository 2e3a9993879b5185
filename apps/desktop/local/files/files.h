#pragma once
// Attachment routes: what they share (whether the workspace server may be
// used, the attachment error with its reply, an attachment's JSON) and the
// list, upload and delete of a page's attachments. Also the error of a
// blocking task that ended abnormally, which the meeting and audio-device
// routes answer as well.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/http/http.h"
#include "apps/desktop/local/http/multipart.h"
#include "brantle-core/client/server_client.h"
#include "brantle-core/common/core_error.h"
#include "brantle-core/store/files.h"

namespace brantle::local {

struct AppState;
class BodyReader;
class Router;

// 500 "Internal error: " followed by the runtime's own text of the failure
// (what run_blocking caught); takes the failure and releases it.
ApiError task_failed_error(CoreError failure);

// What the attachment routes may do with the workspace server right now.
struct NoServer {};   // not in server mode, or no server address
struct SignedOut {};  // no device token for this workspace
struct Ready {
  ServerClient client;  // carries the device token
  std::string token;
};
using ServerAccess = std::variant<NoServer, SignedOut, Ready>;

// The failure of an attachment route: its message, one of the fixed codes
// ("error", "needs_server", "offline", "too_large", "not_found",
// "signed_out") and the HTTP status.
struct FileError {
  std::string message;
  std::string code;
  std::uint16_t status = 500;
};

template <typename T>
using FileResult = std::expected<T, FileError>;

// The server access of the workspace as it stands (resets the connection
// kind to unmetered once a server is configured). The device token is read
// on the blocking pool.
boost::asio::awaitable<FileResult<ServerAccess>> file_server_access(std::shared_ptr<AppState> state);
// The attachment error of a store or server-client failure.
FileError file_error(CoreError error);
// An ApiError kept with its status and message under the code "error".
FileError file_error(const ApiError& error);
// status, cache-control "no-store", {"code": ..., "error": message}.
HttpResponse file_error_response(const FileError& error);
// 200 with the JSON, or the error's reply.
HttpResponse file_reply(FileResult<Json> result);
// {"created_at", "id", "mime", "name", "size", "url"} of one attachment.
Json file_json(const FileRow& row);
Json file_list_json(const std::vector<FileRow>& rows);

// GET /api/pages/{id}/files: the page's attachments, refreshed from the
// server first when it can be used (at most the list refresh limit).
boost::asio::awaitable<HttpResponse> list_attachments(HttpRequest& req, std::shared_ptr<AppState> state);
// POST /api/pages/{id}/files: a multipart form whose part "file" is sent to
// the server; the body is read only once the page and server allow it.
boost::asio::awaitable<HttpResponse> upload_attachment(HttpRequest& req, std::shared_ptr<AppState> state);
// Reads the upload's whole form from the request body; the file part's
// bytes are the one copy of the upload, grown as they arrive.
boost::asio::awaitable<FileResult<MultipartReader::FilePart>> read_upload_form(BodyReader& body,
                                                                               std::string boundary);
// DELETE /api/files/{id}: on the server, then the local row and copy.
boost::asio::awaitable<HttpResponse> delete_attachment(HttpRequest& req, std::shared_ptr<AppState> state);

// GET /api/files/{id}: the file's bytes from the cache, fetched from the
// server first when there is no cached copy; one byte range on request.
boost::asio::awaitable<HttpResponse> download_attachment(HttpRequest& req, std::shared_ptr<AppState> state);
// GET /api/files/{id}/metadata: the local row when it is named, else the
// server's description (not stored).
boost::asio::awaitable<HttpResponse> attachment_metadata(HttpRequest& req, std::shared_ptr<AppState> state);

// The file's row; none without one. A row whose page is no longer on this
// device is deleted with its copy and answered as gone.
FileResult<std::optional<FileRow>> local_file_row(Store& store, const Uuid& id);
// The cached copy's location, fetched from the server into the cache when
// there is none; refused past the cache's cap without being kept.
boost::asio::awaitable<CoreResult<std::filesystem::path>> fetch_attachment(std::shared_ptr<Store> store,
                                                                           ServerClient client, std::string token,
                                                                           Uuid id);
struct RangeRead;
// The file reply: 200 or 206 with its headers, or the 416 refusal.
HttpResponse file_response(RangeRead read, const std::string& name, const std::string& mime);

// The attachment routes, with the upload's body limit.
void register_files_routes(Router& routes);

namespace files_testing {
// How long the list waits for the server's refresh (10 s unless a test sets
// another value).
void set_list_refresh_limit(std::chrono::milliseconds limit);
}  // namespace files_testing

}  // namespace brantle::local
