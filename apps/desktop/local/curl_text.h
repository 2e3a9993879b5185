#pragma once
// What the libcurl transfers (model downloads, updates) share: the one
// global set-up and the text a failed transfer reports.

#include <curl/curl.h>

#include <string>

namespace brantle::local {

// Sets libcurl up once per process; call before the first easy handle.
void init_curl_once();

// libcurl's text for `rc`, followed by the detail of its error buffer when
// that says more.
std::string curl_failure_text(CURLcode rc, const char* error_buffer);

}  // namespace brantle::local
