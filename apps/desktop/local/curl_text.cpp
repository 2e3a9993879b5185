/*
 * Wraps libcurl's process-wide set-up and the error text of failed transfers.
 */
#include "apps/desktop/local/curl_text.h"

namespace brantle::local {

void init_curl_once() {
  // A function-local static is initialised once even under concurrent first calls, so
  // curl_global_init runs once.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string curl_failure_text(CURLcode rc, const char* error_buffer) {
  std::string text = curl_easy_strerror(rc);
  if (error_buffer && *error_buffer) {
    std::string detail = error_buffer;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (!detail.empty() && detail != text) text += ": " + detail;
  }
  return text;
}

}  // namespace brantle::local
