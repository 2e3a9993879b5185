/*
 * Downloads one speech model with libcurl's blocking easy interface into a part file beside its
 * final path, hashing every chunk with SHA-256 as it is written. Transfer holds the state the
 * libcurl callbacks share with run_download: the header callback opens the part file once a 2xx
 * head ends, the write callback counts, hashes and writes, and the progress callback turns the
 * shared cancel flag into an abort. run_download configures the handle, performs the transfer,
 * then checks length and digest and renames under the downloads lock. download_model wraps it,
 * removes the part file on any other outcome and records failures in AppState.
 */
#include "apps/desktop/local/transcription/model_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/curl_text.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/http/runtime.h"
#include "brantle-core/client/server_client.h"

namespace brantle::local {
namespace {

constexpr const char* kUserAgent = "Brantle-desktop/0.2.0";
// Bounds only the connection set-up; the body itself is bounded by the low-speed read time-out set
// in run_download.
constexpr long kConnectTimeoutSeconds = 30;
// The hosting service sends its files from a storage host it redirects to.
constexpr long kMaxRedirects = 10;

// Turns an errno value into the platform's text for it, through the generic category.
std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string save_failure(int err) { return "Unable to save the model: " + system_text(err); }

// One download in flight: what the callbacks share with the steps around
// the transfer.
struct Transfer {
  // Keeps references to the entry and the progress, so both must outlive the transfer.
  Transfer(const ModelEntry& e, DownloadProgress& p, std::filesystem::path part_file)
      : entry(e), progress(p), part(std::move(part_file)) {}
  // Not copyable: it owns the descriptor, digest context and curl handle the destructor releases,
  // and libcurl holds its address as callback data.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const ModelEntry& entry;
  DownloadProgress& progress;
  std::filesystem::path part;
  CURL* easy = nullptr;
  EVP_MD_CTX* sha = nullptr;
  // -1 while no part file is open; run_download resets it to -1 before closing it itself, so the
  // destructor never closes it twice.
  int fd = -1;
  bool body_started = false;  // the final answer was 2xx and the part file is open
  // Set by a callback that saw the progress's cancel flag, so a transfer aborted for that reason
  // reads as cancelled rather than failed.
  bool cancelled = false;
  // The reason a callback stopped the transfer; run_download prefers it to libcurl's own error
  // code.
  std::optional<std::string> failure;
  // Bytes of the accepted 2xx body so far, compared with entry.size_bytes during and after the
  // transfer.
  std::uint64_t count = 0;

  // Releases whatever run_download or on_head_end managed to create, whatever the outcome,
  // including after an exception.
  ~Transfer() {
    if (fd >= 0) ::close(fd);
    if (sha) EVP_MD_CTX_free(sha);
    if (easy) curl_easy_cleanup(easy);
  }

  // The last response code libcurl has seen; 0 before any answer arrives.
  long status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Example: 404 gives "the server answered 404 Not Found"; a code without a standard phrase, such
  // as 499, gets the placeholder instead.
  std::string status_failure(long code) const {
    auto phrase = reason_phrase(code);
    return "Unable to download the model: the server answered " + std::to_string(code) + " " +
           (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
  }

  // The end of an answer's head: a 2xx answer opens the part file; another
  // final status ends the download. Interim and redirect answers pass.
  bool on_head_end() {
    long code = status();
    // 1xx answers are followed by another head, so they pass without opening anything.
    if (code >= 100 && code < 200) return true;
    if (code >= 300 && code < 400) return true;  // followed by libcurl, or judged at its body
    // Any other status outside 200..299, e.g. 404 or 500, stops here: false makes header_cb return
    // 0, and libcurl aborts.
    if (code < 200 || code > 299) {
      failure = status_failure(code);
      return false;
    }
    // Opening again would truncate a part file already being written.
    if (body_started) return true;
    // O_TRUNC discards any part file left by an earlier attempt; O_CLOEXEC keeps the descriptor
    // out of child processes.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      failure = save_failure(errno);
      return false;
    }
    sha = EVP_MD_CTX_new();
    if (!sha || EVP_DigestInit_ex(sha, EVP_sha256(), nullptr) != 1) {
      // A missing or failing digest context is reported as lack of memory.
      failure = save_failure(ENOMEM);
      return false;
    }
    // Counting starts at the body that is actually kept.
    count = 0;
    progress.received_bytes.store(0);
    body_started = true;
    return true;
  }

  // One chunk: counted, then hashed, written and published.
  bool on_chunk(const char* data, std::size_t n) {
    // Checked per chunk as well as in progress_cb, so a cancel stops a flowing transfer at its
    // next chunk.
    if (progress.cancelled.load()) {
      cancelled = true;
      return false;
    }
    // Body bytes with no part file open belong to an answer the head did not accept, e.g. a 3xx
    // libcurl did not follow; its status becomes the failure.
    if (!body_started) {
      failure = status_failure(status());
      return false;
    }
    count += n;
    // Checked before writing, so the chunk that would pass the catalog's size is never written.
    if (count > entry.size_bytes) {
      failure = "The downloaded file is not the expected model (too large)";
      return false;
    }
    // Hashed over exactly the bytes written, so the final digest describes the part file's
    // content.
    EVP_DigestUpdate(sha, data, n);
    std::size_t done = 0;
    // write may take fewer bytes than asked, so this loops until the whole chunk is on disk; EINTR
    // retries the same range.
    while (done < n) {
      ssize_t w = ::write(fd, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = save_failure(errno);
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    // Published only after the write, so received_bytes never counts bytes not yet in the part
    // file.
    progress.received_bytes.store(count);
    return true;
  }

  // libcurl passes header lines one by one, including the empty line ending each head; only that
  // line calls on_head_end, once per answer, redirects included.
  static std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      if (!t->on_head_end()) return 0;
    }
    // Any return other than size*n makes libcurl abort the transfer with a write error.
    return size * n;
  }

  static std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // Returning 0 for a non-empty chunk aborts the transfer; on_chunk has already recorded why.
    return t->on_chunk(data, size * n) ? size * n : 0;
  }

  // Also runs while no byte arrives, so a cancel reaches a stalled transfer.
  static int progress_cb(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    if (t->progress.cancelled.load()) {
      t->cancelled = true;
      return 1;
    }
    return 0;
  }
};

// Lower-case, two digits per byte, high nibble first: byte 0x3f gives "3f", the format of the
// catalog's sha256.
std::string hex(const unsigned char* bytes, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// Only done leaves the model in place; for the others download_model removes the part file.
enum class Outcome { done, cancelled, failed };

// Steps 1 to 10 of a download; the caller cleans up and reports.
Outcome run_download(AppState& state, const ModelCatalog& catalog, Transfer& t, std::string& failure) {
  local::init_curl_once();

  // libcurl writes its detailed error text here; it lives in this frame, so it outlasts
  // curl_easy_perform.
  char errbuf[CURL_ERROR_SIZE] = {};
  t.easy = curl_easy_init();
  if (!t.easy) {
    failure = curl_easy_strerror(CURLE_FAILED_INIT);
    return Outcome::failed;
  }
  CURL* easy = t.easy;
  const std::string url = model_url(catalog, t.entry);
  const std::string anchor = client::test_trust_anchor();
  // Keeps the first failing setopt code and skips the rest, so one check after the list reports
  // it.
  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption o, auto v) {
    if (set == CURLE_OK) set = curl_easy_setopt(easy, o, v);
  };
  opt(CURLOPT_ERRORBUFFER, errbuf);
  opt(CURLOPT_URL, url.c_str());
  // Restricts the first request and every redirect to HTTP and HTTPS, so a redirect cannot switch
  // to another scheme.
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_USERAGENT, kUserAgent);
  // Stops libcurl from using signals for its time-outs, as libcurl requires when used from
  // threads.
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // A read time-out, not a limit on the whole transfer: fail when less than
  // one byte a second arrives for read_timeout seconds.
  opt(CURLOPT_LOW_SPEED_LIMIT, 1L);
  opt(CURLOPT_LOW_SPEED_TIME, static_cast<long>(catalog.read_timeout.count()));
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, kMaxRedirects);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  // A test trust anchor replaces the system certificates: CAPATH is cleared so only that file is
  // used.
  if (!anchor.empty()) {
    opt(CURLOPT_CAINFO, anchor.c_str());
    opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // Proxy CONNECT answers never reach header_cb, so their status is not judged as the server's.
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  opt(CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
  opt(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  opt(CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  opt(CURLOPT_XFERINFOFUNCTION, &Transfer::progress_cb);
  opt(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  // Without this, libcurl never calls progress_cb, and a stalled transfer could not be cancelled.
  opt(CURLOPT_NOPROGRESS, 0L);
  if (set != CURLE_OK) {
    failure = local::curl_failure_text(set, nullptr);
    return Outcome::failed;
  }

  std::error_code ec;
  // The part file's directory is also the model's, so creating it here lets the final rename stay
  // within one directory.
  std::filesystem::create_directories(t.part.parent_path(), ec);
  if (ec) {
    failure = "Unable to save the model: " + ec.message();
    return Outcome::failed;
  }

  CURLcode rc = curl_easy_perform(easy);
  // Checked before failure and rc: a cancel aborts with an error code that would otherwise read as
  // a failure.
  if (t.cancelled) return Outcome::cancelled;
  if (t.failure) {
    failure = *t.failure;
    return Outcome::failed;
  }
  if (rc != CURLE_OK) {
    // Example: a connection lost mid-body reads "The download was interrupted: ..."; one lost
    // before any 2xx head reads "Unable to download the model: ...".
    failure = (t.body_started ? "The download was interrupted: " : "Unable to download the model: ") +
              local::curl_failure_text(rc, errbuf);
    return Outcome::failed;
  }
  // A transfer can end cleanly without a 2xx head, e.g. a 3xx with an empty body, so write_cb
  // never ran to report it.
  if (!t.body_started) {
    failure = t.status_failure(t.status());
    return Outcome::failed;
  }

  if (t.progress.cancelled.load()) return Outcome::cancelled;
  // fsync before the rename, so the file moved into place has its bytes on disk.
  if (::fsync(t.fd) != 0) {
    failure = save_failure(errno);
    return Outcome::failed;
  }
  // fd is cleared before close, so neither download_model nor the destructor closes it again, even
  // when close fails.
  int fd = t.fd;
  t.fd = -1;
  if (::close(fd) != 0) {
    failure = save_failure(errno);
    return Outcome::failed;
  }
  // Oversized bodies were stopped in on_chunk; this catches short ones, e.g. a connection closed
  // cleanly halfway.
  if (t.count != t.entry.size_bytes) {
    failure = "The download ended early; try again";
    return Outcome::failed;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // Finalised only after the length check; the context itself is freed by the destructor.
  EVP_DigestFinal_ex(t.sha, digest, &len);
  if (hex(digest, len) != t.entry.sha256) {
    failure = "The downloaded file is not the expected model (checksum mismatch)";
    return Outcome::failed;
  }

  // The last cancel check and the rename are one step for the cancel and
  // delete routes, which set the flag under this same lock: a model deleted
  // during its download never reappears.
  int rename_error = 0;
  bool stopped = state.downloads.with([&](auto&) {
    if (t.progress.cancelled.load()) return true;
    // rename replaces any file already at the model path.
    if (::rename(t.part.c_str(), model_path(state.data_dir, t.entry).c_str()) != 0) rename_error = errno;
    return false;
  });
  if (stopped) return Outcome::cancelled;
  if (rename_error) {
    failure = save_failure(rename_error);
    return Outcome::failed;
  }
  return Outcome::done;
}

}  // namespace

// The Transfer lives in this frame, so the pointer the callbacks receive stays valid through the
// whole perform.
void download_model(AppState& state, const ModelEntry& entry, DownloadProgress& progress) {
  Transfer t{entry, progress, model_part_path(state.data_dir, entry)};
  std::string failure;
  Outcome outcome;
  try {
    outcome = run_download(state, *state.catalog, t, failure);
  } catch (const std::exception& e) {
    failure = std::string("Unable to download the model: ") + e.what();
    outcome = Outcome::failed;
  }
  // Cancelled and failed downloads leave no part file; the descriptor is closed first when
  // run_download stopped before closing it.
  if (outcome != Outcome::done) {
    if (t.fd >= 0) {
      ::close(t.fd);
      t.fd = -1;
    }
    std::error_code ignored;
    std::filesystem::remove(t.part, ignored);
  }
  try {
    // Only failures notify; a cancel ends silently.
    if (outcome == Outcome::failed) notify(state, std::string(kDownloadFailedTitle), failure);
  } catch (...) {
    // A notification that cannot be shown changes nothing of the outcome.
  }
  // Removes the entry only while it still holds this progress object, so a newer download of the
  // same id keeps its own entry.
  state.downloads.with([&](auto& downloads) {
    if (auto it = downloads.find(entry.id); it != downloads.end() && it->second.get() == &progress) {
      downloads.erase(it);
    }
  });
  if (outcome == Outcome::failed) {
    // Recorded after the entry is removed, with the same text the notification showed.
    state.download_errors.with([&](auto& errors) { errors[entry.id] = failure; });
  }
}

void start_download_task(std::shared_ptr<AppState> state, ModelEntry entry,
                         std::shared_ptr<DownloadProgress> progress) {
  // The coroutine takes its arguments by value, so its frame owns the state, entry and progress
  // while it runs.
  auto task = [](std::shared_ptr<AppState> state, ModelEntry entry,
                 std::shared_ptr<DownloadProgress> progress) -> boost::asio::awaitable<void> {
    // The transfer blocks (libcurl's easy interface) for as long as the
    // model takes: on a thread of its own, never on a worker or the pool.
    auto work = [state, entry, progress] { download_model(*state, entry, *progress); };
    // The result is unused: download_model reports through AppState itself.
    auto done = co_await run_long(state->runtime, std::move(work));
    (void)done;
  };
  Runtime& runtime = state->runtime;
  // Detached: nothing awaits the task, and the shared pointers it holds keep AppState and the
  // progress alive until it ends.
  boost::asio::co_spawn(runtime.executor(), task(std::move(state), std::move(entry), std::move(progress)),
                        boost::asio::detached);
}

// Any code not listed, e.g. 299 or 499, maps to empty, which status_failure replaces with a
// placeholder.
std::string_view reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace brantle::local
