/*
 * Downloads one HTTPS resource with libcurl, either into memory as text (fetch_text, for a
 * manifest) or appended to an open file descriptor (fetch_to_file, for an update package). One
 * Transfer per call carries the cap, the destination and the last seen status; both libcurl
 * callbacks read and update it through their user pointer. perform sets the options, runs the
 * transfer and turns the outcome into a single error text. The cap is enforced twice: by libcurl
 * against a declared length and by write_cb against the bytes actually received.
 */
#include "apps/desktop/platform/update_transfer.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "apps/desktop/local/curl_text.h"
#include "brantle-core/client/server_client.h"

namespace brantle::platform {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
// A read time-out, not a limit on the whole transfer.
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 5;

struct Transfer {
  std::uint64_t cap = 0;
  int fd = -1;              // the package file, or -1 for a text body
  std::string text;         // the body when fd is -1
  std::uint64_t count = 0;  // body bytes taken
  long status = 0;
  std::string reason;
  std::optional<std::string> failure;

  bool ok_status() const { return status >= 200 && status <= 299; }

  static size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    // Each answer of a redirect chain starts with its status line.
    if (line.starts_with("HTTP/")) {
      // Cleared per answer so that only the final answer's status and reason count; "HTTP/1.1 404
      // Not Found\r\n" gives status 404 and reason "Not Found", while "HTTP/2 200" gives 200 with
      // an empty reason.
      t->status = 0;
      t->reason.clear();
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        long code = 0;
        std::size_t i = 0;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
        t->status = code;
        auto reason = rest.substr(i);
        while (!reason.empty() && (reason.front() == ' ')) reason.remove_prefix(1);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) {
          reason.remove_suffix(1);
        }
        t->reason = std::string(reason);
      }
    }
    return size * n;
  }

  static size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    // A body under a non-2xx status is refused at its first chunk, so an error page never reaches
    // the package file or the text.
    if (!t->ok_status()) {
      t->failure = t->status_failure();
      return CURL_WRITEFUNC_ERROR;
    }
    // Checked before anything is stored, so the stored bytes never exceed cap. With cap 1048576,
    // count 1048000 and a 1000-byte chunk, the sum 1049000 fails.
    if (t->count + len > t->cap) {
      // cap >> 20 rounds down to whole MiB, so a cap of 209715200 reports 200.
      t->failure = t->fd >= 0 ? fmt::format("The update package is larger than {} MiB", t->cap >> 20)
                              : std::string("the manifest is too large");
      return CURL_WRITEFUNC_ERROR;
    }
    if (t->fd < 0) {
      t->text.append(data, len);
    } else {
      // write may store only part of a chunk, so it loops until every byte is written, retrying
      // after EINTR.
      for (std::size_t done = 0; done < len;) {
        ssize_t w = ::write(t->fd, data + done, len - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          t->failure = fmt::format("Unable to save the update: {}", std::strerror(errno));
          return CURL_WRITEFUNC_ERROR;
        }
        done += static_cast<std::size_t>(w);
      }
    }
    t->count += len;
    // Returning any value other than len makes libcurl abort the transfer.
    return len;
  }

  std::string status_failure() const {
    std::string text = fmt::format("Download request failed with status: {}", status);
    if (!reason.empty()) text += " " + reason;
    return text;
  }
};

std::expected<void, std::string> perform(const std::string& url, Transfer& t, bool package) {
  local::init_curl_once();
  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  struct Cleanup {
    CURL* e;
    curl_slist* h = nullptr;
    ~Cleanup() {
      curl_slist_free_all(h);
      curl_easy_cleanup(e);
    }
  } cleanup{easy};

  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string anchor = client::test_trust_anchor();
  CURLcode set = CURLE_OK;
  // Once a setopt fails, later ones are skipped, so set keeps the first failing code.
  auto opt = [&](CURLoption o, auto v) {
    if (set == CURLE_OK) set = curl_easy_setopt(easy, o, v);
  };
  if (package) cleanup.h = curl_slist_append(nullptr, "Accept: application/octet-stream");
  opt(CURLOPT_ERRORBUFFER, errbuf);
  opt(CURLOPT_URL, url.c_str());
  // Limits both the first request and every redirect target to https.
  opt(CURLOPT_PROTOCOLS_STR, "https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, kMaxRedirects);
  // HTTP/1.1 keeps the reason phrase of a refusal for the message.
  opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  opt(CURLOPT_USERAGENT, "Brantle-desktop/0.2.0");
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Together with the next line, a transfer that stays below 1 byte per second for 60 s is
  // aborted, however long it runs overall.
  opt(CURLOPT_LOW_SPEED_LIMIT, 1L);
  opt(CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  // A non-empty test anchor replaces the system CA directory as the only trust source.
  if (!anchor.empty()) {
    opt(CURLOPT_CAINFO, anchor.c_str());
    opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (cleanup.h) opt(CURLOPT_HTTPHEADER, cleanup.h);
  // A declared length over the cap fails before any byte is taken.
  opt(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.cap));
  opt(CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
  opt(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  opt(CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (set != CURLE_OK) return std::unexpected(local::curl_failure_text(set, nullptr));

  CURLcode rc = curl_easy_perform(easy);
  // Checked first because a callback's own text is more specific than the generic write error
  // libcurl returns for it.
  if (t.failure) return std::unexpected(*t.failure);
  // An error answer can also declare a length over the cap, so its status text takes precedence
  // over the size message.
  if (rc == CURLE_FILESIZE_EXCEEDED) {
    if (!t.ok_status()) return std::unexpected(t.status_failure());
    return std::unexpected(package ? fmt::format("The update package is larger than {} MiB", t.cap >> 20)
                                   : std::string("the manifest is too large"));
  }
  if (rc != CURLE_OK) return std::unexpected(local::curl_failure_text(rc, errbuf));
  if (!t.ok_status()) return std::unexpected(t.status_failure());
  return {};
}

}  // namespace

std::expected<std::string, std::string> fetch_text(const std::string& url, std::uint64_t limit) {
  Transfer t;
  t.cap = limit;
  if (auto ok = perform(url, t, false); !ok) return std::unexpected(ok.error());
  return std::move(t.text);
}

// perform never closes or rewinds fd; the bytes are written at its current position.
std::expected<void, std::string> fetch_to_file(const std::string& url, int fd, std::uint64_t cap) {
  Transfer t;
  t.cap = cap;
  t.fd = fd;
  return perform(url, t, true);
}

}  // namespace brantle::platform
