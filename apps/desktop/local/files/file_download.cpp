// The download and metadata routes of attachments: the cache first, the
// server only for a file without a cached copy.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/extract.h"
#include "apps/desktop/local/http/file_range.h"
#include "apps/desktop/local/files/files.h"
#include "apps/desktop/local/http/runtime.h"

namespace brantle::local {
namespace {

// Answered as 404 "not_found" by local_file_row once it has deleted a row whose page has left this
// device.
constexpr std::string_view kGone = "This file was deleted, or you no longer have access to it.";

// The 404 given when a file has no cached copy and no usable server to fetch it from: no server at
// all for the download, and no server or no sign-in for the metadata.
FileError not_on_device_error() { return FileError{"This file is not on this device.", "not_found", 404}; }

// Types served with an "inline" disposition so the browser shows them; any other type,
// application/octet-stream included, goes out as "attachment". The match is on the whole string,
// so "image/png; q=1" is not inline.
constexpr std::array<std::string_view, 16> kInlineMediaTypes = {
    "image/png", "image/jpeg", "image/gif",  "image/webp", "image/avif", "audio/mpeg", "audio/mp4", "audio/ogg",
    "audio/wav", "audio/x-wav", "audio/webm", "audio/flac", "audio/aac",  "video/mp4",  "video/webm", "video/ogg",
};

// Accepts tab and printable ASCII 32 to 126 only, e.g. "text/plain\r\nX: y" fails at the '\r'; an
// empty string passes.
bool header_text(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Letters, digits, ".", "-", "_" and space stay; every other character (a
// UTF-8 sequence counts as one) becomes one "_".
std::string header_file_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (ascii_alnum || c == '.' || c == '-' || c == '_' || c == ' ') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('_');
    // A lead byte of 0xC0 or above also swallows the continuation bytes after it, e.g.
    // "résumé.pdf" (é is 0xC3 0xA9) gives "r_sum_.pdf"; a stray continuation byte becomes its own
    // "_". Quotes and backslashes become "_" too, so the name cannot end the quoted filename
    // early.
    if (c >= 0xC0) {
      while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

// Strips only spaces and tabs at both ends, e.g. " text/html " gives "text/html".
std::string trim_text(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

// The temporary file a fetch writes, removed unless it was taken into the
// cache.
struct PartFile {
  // Empty means nothing to remove: cleared when the open fails or once the store has the file.
  std::filesystem::path path;
  int fd = -1;
  // Counted before the write, so it includes the chunk that crossed the cap.
  std::uint64_t total = 0;
  std::uint64_t cap = 0;
  bool too_large = false;
  // errno of the failed write, or EIO when write returned 0 bytes.
  int write_errno = 0;
  // Held through a shared_ptr by the coroutine and its sink, so the cleanup runs when the last
  // holder lets go; a failed removal is ignored through the error_code.
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
  }
  // Loops because write may take fewer bytes than offered and retries on EINTR; false stops the
  // transfer.
  bool take(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_errno = n < 0 ? errno : EIO;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// A NetworkPolicy failure, which file_error maps to 503 "too_large".
CoreError attachment_too_large() {
  return CoreError::network_policy("the attachment is larger than the cap on this device");
}

}  // namespace

// A missing row or one without a page is returned as it stands; only a row whose page lookup finds
// nothing is deleted. A failed delete is returned in place of the gone error.
FileResult<std::optional<FileRow>> local_file_row(Store& store, const Uuid& id) {
  auto row = store.get_file(id);
  if (!row) return std::unexpected(file_error(std::move(row.error())));
  if (!*row || !(*row)->page_id) return std::move(*row);
  auto page = store.get_page(*(*row)->page_id);
  if (!page) return std::unexpected(file_error(std::move(page.error())));
  if (*page) return std::move(*row);
  // The page left this device: so does its file.
  if (auto r = store.delete_file(id); !r) return std::unexpected(file_error(std::move(r.error())));
  return std::unexpected(FileError{std::string(kGone), "not_found", 404});
}

boost::asio::awaitable<CoreResult<std::filesystem::path>> fetch_attachment(std::shared_ptr<Store> store,
                                                                           ServerClient client, std::string token,
                                                                           Uuid id) {
  auto cached = store->cached_file_path(id);
  if (!cached) co_return fail(std::move(cached.error()));
  if (*cached) co_return std::move(**cached);
  // No folder means an in-memory store, which cannot keep a cached copy.
  if (!store->dir()) co_return fail(CoreError::invalid_input("an in-memory workspace has no attachment folder"));
  auto settings = load_settings(*store);
  if (!settings) co_return fail(std::move(settings.error()));

  // The body goes to a file beside the cache as it arrives, never whole
  // into memory, and is refused as soon as it is known to pass the cap.
  std::filesystem::path folder = *store->dir() / kAttachmentFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) co_return fail(CoreError::local_storage(ec.message()));
  auto part = std::make_shared<PartFile>();
  part->cap = settings->attachment_cap_bytes;
  part->path = attachment_part_path(folder, id);
  // O_EXCL makes the open fail when a part file already exists at that path, and that failure is
  // returned as a storage error.
  part->fd = ::open(part->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (part->fd < 0) {
    int e = errno;
    // Cleared so the destructor does not remove a file this call did not create.
    part->path.clear();
    co_return fail(CoreError::local_storage(std::strerror(e)));
  }
  // A length announced above the cap refuses before any byte is written. Otherwise the running
  // total decides, e.g. cap 10 MiB in 4 MiB chunks: the third brings the total to 12 MiB and is
  // refused unwritten.
  auto sink = [part](std::string_view data, std::optional<std::uint64_t> announced) {
    if (announced && *announced > part->cap) {
      part->too_large = true;
      return false;
    }
    part->total += data.size();
    if (part->total > part->cap) {
      part->too_large = true;
      return false;
    }
    return part->take(data);
  };
  auto asked = fetch_to_sink(client, fmt::format("/api/files/{}", id.to_string()), token, sink);
  auto response = co_await std::move(asked);
  // Checked before the response, so a transfer the sink stopped reports the cap or the write error
  // rather than the failure of the stopped fetch.
  if (part->too_large) co_return fail(attachment_too_large());
  if (part->write_errno) co_return fail(CoreError::local_storage(std::strerror(part->write_errno)));
  if (!response) co_return fail(std::move(response.error()));
  if (response->status == 401) co_return fail(CoreError::not_signed_in());
  // Any other non-2xx status; file_error later turns a 404 among them into the gone message.
  if (response->status < 200 || response->status > 299) {
    co_return fail(CoreError::server_answered(response->status, "the attachment is not available"));
  }
  std::string_view type = response->content_type ? std::string_view(*response->content_type) : std::string_view();
  // Only the type before any ';' is kept, e.g. "image/png; charset=x" gives "image/png".
  std::string mime = trim_text(type.substr(0, type.find(';')));
  // The descriptor is set to -1 before the close, so the destructor never closes it a second time,
  // even when this close fails.
  if (::close(std::exchange(part->fd, -1)) != 0) co_return fail(CoreError::local_storage(std::strerror(errno)));
  auto saved = store->save_attachment_file(id, mime, part->path);
  part->path.clear();  // taken, or removed by the store
  if (!saved) co_return fail(std::move(saved.error()));
  // The store declined to keep the file, which is answered as too large.
  if (!*saved) co_return fail(attachment_too_large());
  co_return std::move(**saved);
}

HttpResponse file_response(RangeRead read, const std::string& name, const std::string& mime) {
  if (read.unsatisfiable) {
    return file_error_response(FileError{"A single satisfiable byte range is required", "error", 416})
        .with_header("content-range", fmt::format("bytes */{}", read.size));
  }
  std::string type = mime.empty() ? media_type_for_name(name) : mime;
  // The fallback covers an empty type and one that is not header text, so nothing odd reaches the
  // content-type header.
  if (type.empty() || !header_text(type)) type = "application/octet-stream";
  bool shown = std::find(kInlineMediaTypes.begin(), kInlineMediaTypes.end(), type) != kInlineMediaTypes.end();
  HttpResponse r;
  r.status = 200;
  // A satisfied range answers 206, e.g. "bytes 0-99/1000" for the first 100 bytes.
  if (read.range) {
    r.status = 206;
    r.headers.push_back(
        {"content-range", fmt::format("bytes {}-{}/{}", read.range->first, read.range->last, read.size)});
  }
  r.headers.push_back({"accept-ranges", "bytes"});
  r.headers.push_back({"content-type", type});
  r.headers.push_back(
      {"content-disposition", fmt::format("{}; filename=\"{}\"", shown ? "inline" : "attachment", header_file_name(name))});
  // Tells the browser to keep the declared type instead of guessing one from the bytes.
  r.headers.push_back({"x-content-type-options", "nosniff"});
  r.headers.push_back({"cache-control", "private, no-cache"});
  // The reply carries bytes in memory or an open file, whichever read_file_range produced.
  r.body = std::move(read.bytes);
  r.file = std::move(read.file);
  return r;
}

boost::asio::awaitable<HttpResponse> download_attachment(HttpRequest& req, std::shared_ptr<AppState> state) {
  auto file_id = path_uuid(req);
  if (!file_id) co_return error_reply(file_id.error());
  Store& store = *state->store;
  // Runs first so a row whose page has left the device is removed and refused before any fetch; a
  // missing row does not stop the download.
  auto first = local_file_row(store, *file_id);
  if (!first) co_return file_error_response(first.error());

  auto cached = store.cached_file_path(*file_id);
  if (!cached) co_return file_error_response(file_error(std::move(cached.error())));
  std::filesystem::path path;
  if (*cached) {
    path = std::move(**cached);
  } else {
    auto asking = file_server_access(state);
    auto access = co_await std::move(asking);
    if (!access) co_return file_error_response(access.error());
    // Without a server an uncached file cannot be had at all.
    if (std::holds_alternative<NoServer>(*access)) co_return file_error_response(not_on_device_error());
    if (std::holds_alternative<SignedOut>(*access)) {
      co_return file_error_response(file_error(CoreError::not_signed_in()));
    }
    // Safe because the other two alternatives have already returned.
    auto& ready = std::get<Ready>(*access);
    auto fetching = fetch_attachment(state->store, ready.client, ready.token, *file_id);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return file_error_response(file_error(std::move(fetched.error())));
    path = std::move(*fetched);
  }

  // Read again after a possible fetch; when the row is gone by now, the row from before is used.
  auto now = store.get_file(*file_id);
  if (!now) co_return file_error_response(file_error(std::move(now.error())));
  const std::optional<FileRow>& row = *now ? *now : *first;
  std::string name = row ? row->name : std::string();
  std::string mime = row ? row->mime : std::string();

  std::optional<std::string> range;
  // A range header that is not header text is dropped, so the whole file is sent.
  if (auto h = req.header("range"); h && header_text(*h)) range = std::string(*h);
  // The read runs on the blocking pool, and path and range are copied into the task.
  auto reading = run_blocking(state->runtime, [path, range] { return read_file_range(path, range); });
  auto read = co_await std::move(reading);
  // The outer error is a task that ended abnormally; the inner one, below, is a failed read.
  if (!read) co_return file_error_response(file_error(task_failed_error(std::move(read.error()))));
  if (!*read) {
    co_return file_error_response(FileError{"Internal error: " + read->error().message(), "error", 500});
  }
  co_return file_response(std::move(**read), name, mime);
}

boost::asio::awaitable<HttpResponse> attachment_metadata(HttpRequest& req, std::shared_ptr<AppState> state) {
  auto file_id = path_uuid(req);
  if (!file_id) co_return error_reply(file_id.error());
  auto row = local_file_row(*state->store, *file_id);
  if (!row) co_return file_error_response(row.error());
  // Only a local row with a non-empty name is answered locally; a missing or nameless row goes to
  // the server.
  if (*row && !(*row)->name.empty()) co_return HttpResponse::json(200, file_json(**row));
  auto asking = file_server_access(state);
  auto access = co_await std::move(asking);
  if (!access) co_return file_error_response(access.error());
  // Neither NoServer nor SignedOut can ask the server, and both answer as not on this device.
  auto* ready = std::get_if<Ready>(&*access);
  if (!ready) co_return file_error_response(not_on_device_error());
  auto call = server_call(ready->client, "GET", fmt::format("/api/files/{}/metadata", file_id->to_string()));
  auto described = co_await std::move(call);
  // The server's JSON is passed on unchanged, and failures go through file_error.
  co_return file_reply(described ? FileResult<Json>(std::move(*described))
                                  : FileResult<Json>(std::unexpected(file_error(std::move(described.error())))));
}

}  // namespace brantle::local
