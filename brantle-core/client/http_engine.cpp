/*
 * Runs HTTP requests on one libcurl multi handle driven by a single detached thread that executes
 * EngineCore::run(). Callers hand work to that thread through mutex-guarded state (incoming_,
 * cancels_, stopping_) and wake its poll. run() drains that state, builds easy handles in add(),
 * pumps the transfers and turns each finished handle into a completion through finish(). Each
 * Transfer holds the per-request state that the static libcurl callbacks reach through their user
 * pointer: the body pieces sent by offset, the reply caps, and the Set-Cookie and Content-Type of
 * the final reply.
 */
#include "brantle-core/client/http_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace brantle::client {

namespace {

// Guards g_anchor, which set_test_trust_anchor writes on the caller's thread while add() reads it
// on the engine thread.
std::mutex g_anchor_mu;
std::string g_anchor;  // test-only CA file; empty = the system store

// Returns a copy, so the caller keeps a valid path after the lock is released.
std::string trust_anchor() {
  std::lock_guard lock(g_anchor_mu);
  return g_anchor;
}

// The function-local static below makes curl_global_init run exactly once, with thread-safe
// initialisation, before create() makes the first multi handle.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_curl_global() {
  static CurlGlobal once;
  (void)once;
}

// Tab and visible ASCII only; a header value holding any other byte, such as a control or a
// non-ASCII byte, is not stored.
bool header_byte_ok(unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); }

// Lowers only the line's bytes, so `name` must already be lower case, as "set-cookie:" and
// "content-type:" are.
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

// The trailing CR and LF are stripped as well, because libcurl hands each header line over with
// its line ending.
std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

// "64 MiB", or the number of bytes when it is no whole number of MiB.
std::string size_text(std::size_t bytes) {
  // For example, 64 << 20 gives "64 MiB" and 1000 gives "1000 bytes".
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

}  // namespace

// Each later add() reads the anchor, so it takes effect from the next request started.
void set_test_trust_anchor(std::string ca_file) {
  std::lock_guard lock(g_anchor_mu);
  g_anchor = std::move(ca_file);
}

std::string test_trust_anchor() { return trust_anchor(); }

// One transfer in flight: the easy handle, the request it reads its body
// from and the reply it fills.
struct Transfer {
  std::uint64_t id = 0;
  HttpRequest request;
  HttpEngine::Completion done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  // libcurl writes its detailed message here through CURLOPT_ERRORBUFFER; run() uses it only when
  // its first byte is set.
  char error[CURL_ERROR_SIZE] = {};
  ServerResponse response;
  // The two seen flags keep the first header of each name in a reply and ignore any repeats.
  bool cookie_seen = false;
  bool type_seen = false;
  bool over_limit = false;      // the reply passed request.reply_limit
  bool error_body_cut = false;  // an error reply to a sink request stopped at kErrorBodyKeep
  // The cursor on_read uses to walk body_head, body_bytes and body_tail as one continuous body.
  std::size_t sent = 0;  // bytes of the body handed to libcurl

  // finish() removes the easy handle from the multi handle before this destructor frees it.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

class EngineCore {
 public:
  // Takes ownership of the multi handle and cleans it up on destruction.
  EngineCore(CURLM* multi) : multi_(multi) {}
  ~EngineCore() {
    if (multi_) curl_multi_cleanup(multi_);
  }

  // When stopping, the completion runs at once on the caller's thread, still under mu_, and the id
  // is returned anyway. Otherwise the transfer is queued and the multi handle is woken, so run()
  // picks it up without waiting out its poll.
  std::uint64_t start(HttpRequest request, HttpEngine::Completion done) {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->done = std::move(done);
    std::lock_guard lock(mu_);
    t->id = ++next_id_;
    auto id = t->id;
    if (stopping_) {
      auto d = std::move(t->done);
      d(fail(CoreError::network("the HTTP client is closed")));
      return id;
    }
    incoming_.push_back(std::move(t));
    curl_multi_wakeup(multi_);
    return id;
  }

  // An id is queued even when it is unknown or already done; run() skips ids that match no running
  // transfer.
  void cancel(std::uint64_t id) {
    std::lock_guard lock(mu_);
    cancels_.push_back(id);
    curl_multi_wakeup(multi_);
  }

  void stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    curl_multi_wakeup(multi_);
  }

  // running_ is touched only on the engine thread without a lock, so other threads read its
  // mirrored size, running_count_, together with the queued transfers.
  std::size_t active() const {
    std::lock_guard lock(mu_);
    return incoming_.size() + running_count_;
  }

  void run();

 private:
  void add(std::unique_ptr<Transfer> t);
  void finish(CURL* easy, CoreResult<ServerResponse> result);

  // Whether the reply now being read goes to the request's sink.
  static bool sinking(Transfer* t) {
    if (!t->request.sink) return false;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
  }

  // Returning anything other than `bytes` makes libcurl abort the transfer with a write error. The
  // over_limit and error_body_cut flags tell run() why it stopped.
  static size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * n;
    if (sinking(t)) return t->request.sink(std::string_view(data, bytes), std::nullopt) ? bytes : 0;
    std::string& body = t->response.body;
    if (t->request.sink) {
      // An error reply instead of the stream: its start carries the message.
      const std::size_t room = kErrorBodyKeep - std::min(body.size(), kErrorBodyKeep);
      body.append(data, std::min(room, bytes));
      if (bytes <= room) return bytes;
      t->error_body_cut = true;
      return 0;
    }
    // The min keeps the subtraction from underflowing. For example, with a limit of 100, 90 bytes
    // held and a 20-byte piece, room is 10, so the piece is refused.
    if (bytes > t->request.reply_limit - std::min(body.size(), t->request.reply_limit)) {
      t->over_limit = true;
      return 0;
    }
    body.append(data, bytes);
    return bytes;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    // A blank line ends the head, which is the one point where the sink or the limit can refuse
    // before any body byte arrives.
    if (line == "\r\n" || line == "\n") {
      // The head is complete: the receiver may refuse before any body byte.
      curl_off_t length = -1;
      // libcurl reports -1 when the reply announces no length.
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      std::optional<std::uint64_t> announced;
      if (length >= 0) announced = static_cast<std::uint64_t>(length);
      if (sinking(t)) return t->request.sink(std::string_view(), announced) ? size * n : 0;
      // HEAD is exempt because its Content-Length describes a body that never comes.
      if (!t->request.sink && t->request.method != "HEAD" && announced && *announced > t->request.reply_limit) {
        t->over_limit = true;
        return 0;
      }
      return size * n;
    }
    // Every reply, interim 1xx ones included, begins with a status line, so values kept from an
    // earlier reply are dropped here.
    if (line.starts_with("HTTP/")) {
      // A new reply (after a 1xx): only its own headers count.
      t->cookie_seen = t->type_seen = false;
      t->response.set_cookie.reset();
      t->response.content_type.reset();
      return size * n;
    }
    // The first header of the name marks it as seen even when its value has a disallowed byte. The
    // slot then stays empty, and a later duplicate is not used.
    auto keep = [&](std::string_view name, bool& seen, std::optional<std::string>& slot) {
      if (seen || !iequals_prefix(line, name)) return;
      seen = true;
      auto value = trim_ows(line.substr(name.size()));
      if (std::all_of(value.begin(), value.end(), [](char c) { return header_byte_ok(static_cast<unsigned char>(c)); })) {
        slot = std::string(value);
      }
    };
    keep("set-cookie:", t->cookie_seen, t->response.set_cookie);
    keep("content-type:", t->type_seen, t->response.content_type);
    return size * n;
  }

  // Fills libcurl's buffer from the three pieces in order and returns 0 once all are sent.
  // Example: head 5, bytes 10, sent 3, room 8. The head piece gives 2 bytes (sent becomes 5), the
  // bytes piece gives 6 (sent becomes 11), and the tail is skipped because room is 0.
  static size_t on_read(char* buffer, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const auto& r = t->request;
    std::size_t room = size * n;
    std::size_t written = 0;
    // Each piece starts at `offset` in the whole body; they are sent in turn.
    auto piece = [&](const void* src, std::size_t len, std::size_t offset) {
      if (room == 0 || t->sent < offset || t->sent >= offset + len) return;
      std::size_t from = t->sent - offset;
      std::size_t take = std::min(room, len - from);
      std::memcpy(buffer + written, static_cast<const char*>(src) + from, take);
      written += take;
      room -= take;
      t->sent += take;
    };
    const std::size_t head = r.body_head.size();
    const std::size_t bytes = r.body_bytes.size();
    piece(r.body_head.data(), head, 0);
    piece(r.body_bytes.data(), bytes, head);
    piece(r.body_tail.data(), r.body_tail.size(), head + bytes);
    return written;
  }

  CURLM* multi_;
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::uint64_t> cancels_;
  bool stopping_ = false;
  std::uint64_t next_id_ = 0;
  // incoming_, cancels_, stopping_, next_id_ and running_count_ are shared under mu_; running_
  // below belongs to the engine thread alone.
  std::size_t running_count_ = 0;  // written on the engine thread under mu_
  // Keyed by easy handle, which is how run() maps each libcurl done message back to its transfer.
  std::map<CURL*, std::unique_ptr<Transfer>> running_;
};

// A free function, so that code holding only the incomplete EngineCore type can still cancel a
// transfer.
void cancel_transfer(EngineCore& core, std::uint64_t id) { core.cancel(id); }

// On every failure path the completion gets the error and the Transfer's destructor frees whatever
// handle and header list it already holds.
void EngineCore::add(std::unique_ptr<Transfer> t) {
  CURL* easy = curl_easy_init();
  if (!easy) {
    auto d = std::move(t->done);
    d(fail(CoreError::network("unable to start a request")));
    return;
  }
  t->easy = easy;
  const auto& r = t->request;
  for (const auto& h : r.headers) t->headers = curl_slist_append(t->headers, h.c_str());
  // libcurl would add these on its own; the server gets exactly what we send.
  t->headers = curl_slist_append(t->headers, "Expect:");
  if (r.has_body == false) t->headers = curl_slist_append(t->headers, "Content-Type:");

  curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "brantle-core/0.1.0");
  // Tells libcurl to avoid signals, as it must do on a thread that is not the main one.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  // Redirects are never followed, so the bearer token reaches one origin only.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // A test anchor replaces the CA file and clears the CA directory, so only that file is trusted.
  if (auto anchor = trust_anchor(); !anchor.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, anchor.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &EngineCore::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &EngineCore::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());

  // A body, or a plain POST, is sent as a POST with its size taken from the three pieces. PUT and
  // other methods keep the POST mechanics under their own name.
  if (r.has_body || r.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (r.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    const auto total = static_cast<curl_off_t>(r.body_head.size() + r.body_bytes.size() + r.body_tail.size());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, total);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &EngineCore::on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, t.get());
  } else if (r.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  if (auto rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
    auto d = std::move(t->done);
    d(fail(CoreError::network(curl_multi_strerror(rc))));
    return;
  }
  // The Transfer enters running_ only once the multi handle has accepted its easy handle.
  running_.emplace(easy, std::move(t));
}

// An easy handle that is no longer in running_ is ignored, for example one already cancelled. The
// Transfer is destroyed before the completion runs, so the result must already have been moved out
// of it.
void EngineCore::finish(CURL* easy, CoreResult<ServerResponse> result) {
  auto it = running_.find(easy);
  if (it == running_.end()) return;
  auto t = std::move(it->second);
  running_.erase(it);
  curl_multi_remove_handle(multi_, easy);
  {
    std::lock_guard lock(mu_);
    running_count_ = running_.size();
  }
  auto d = std::move(t->done);
  t.reset();
  d(std::move(result));
}

// Each round takes a snapshot of the shared queues under the lock and then works unlocked, so
// start, cancel and stop never wait on network work.
void EngineCore::run() {
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> fresh;
    std::vector<std::uint64_t> cancels;
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      fresh.swap(incoming_);
      cancels.swap(cancels_);
      stopping = stopping_;
    }
    for (auto& t : fresh) add(std::move(t));
    {
      std::lock_guard lock(mu_);
      running_count_ = running_.size();
    }
    // Cancels run after the fresh transfers are added, so a cancel that follows its start finds
    // the transfer. The break is needed because finish() erases the entry being iterated.
    for (auto id : cancels) {
      for (auto& [easy, t] : running_) {
        if (t->id == id) {
          finish(easy, fail(CoreError::network("the request was cancelled")));
          break;
        }
      }
    }
    // Every running transfer fails and the thread returns. Its reference to the core is then
    // dropped, which lets the multi handle be cleaned up.
    if (stopping) {
      while (!running_.empty()) finish(running_.begin()->first, fail(CoreError::network("the HTTP client is closed")));
      return;
    }

    int still = 0;
    // All the callbacks above run inside this call, on this thread.
    curl_multi_perform(multi_, &still);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = running_.find(easy);
      if (it == running_.end()) continue;
      Transfer& t = *it->second;
      // A deliberately cut error reply ends with a write error, yet it is still delivered with its
      // status and its kept body start.
      if (code == CURLE_OK || t.error_body_cut) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        t.response.status = static_cast<std::uint16_t>(status);
        finish(easy, std::move(t.response));
      } else if (t.over_limit) {
        finish(easy, fail(CoreError::network(fmt::format("the server's reply is larger than {}",
                                                         size_text(t.request.reply_limit)))));
      } else {
        // libcurl's detail text is shown when the error buffer holds one, followed by its generic
        // text for the code.
        std::string text = t.error[0] ? fmt::format("{} ({})", t.error, curl_easy_strerror(code))
                                      : std::string(curl_easy_strerror(code));
        finish(easy, fail(CoreError::network(std::move(text))));
      }
    }
    // Sleeps until a transfer needs attention, a curl_multi_wakeup from start, cancel or stop
    // arrives, or 1000 ms pass.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

// ---------------------------------------------------------------- HttpEngine

HttpEngine::HttpEngine(std::shared_ptr<EngineCore> core) : core_(std::move(core)) {}

// The thread is detached; its lambda's copy of the core pointer keeps the core alive until run()
// returns.
CoreResult<std::shared_ptr<HttpEngine>> HttpEngine::create() {
  ensure_curl_global();
  CURLM* multi = curl_multi_init();
  if (!multi) return fail(CoreError::network("unable to create the HTTP client"));
  auto core = std::make_shared<EngineCore>(multi);
  std::shared_ptr<HttpEngine> engine(new HttpEngine(core));
  // The thread owns a reference to the core, so the core outlives it even
  // when the last client copy goes away on this very thread.
  try {
    std::thread([core] { core->run(); }).detach();
  } catch (const std::exception& e) {
    return fail(CoreError::network(e.what()));
  }
  return engine;
}

// Only asks the thread to stop; the remaining transfers then fail with a network error on the
// engine thread.
HttpEngine::~HttpEngine() { core_->stop(); }

std::uint64_t HttpEngine::start(HttpRequest request, Completion done) {
  return core_->start(std::move(request), std::move(done));
}

void HttpEngine::cancel(std::uint64_t id) { core_->cancel(id); }

std::size_t HttpEngine::active() const { return core_->active(); }

}  // namespace brantle::client
