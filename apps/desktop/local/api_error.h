#pragma once
// The local API's error value and the functions that turn handler results
// into replies. Every store or server-client failure reaches the user
// through api_error_from, the one mapping from CoreError to status and text.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "apps/desktop/local/http/http.h"
#include "brantle-core/common/core_error.h"
#include "brantle-core/common/json.h"

namespace brantle::local {

struct ApiError {
  std::string message;  // shown to the user
  std::uint16_t status = 500;

  static ApiError make(std::uint16_t status, std::string message) { return {std::move(message), status}; }
};

// A handler's JSON result or its error.
using ApiResult = std::expected<Json, ApiError>;

// The one spelling of a handler's early return, whatever failed:
//   if (!id) return error_reply(id.error());        // a refusal of the HTTP layer
//   if (!row) return error_reply(row.error());      // an ApiError
//   if (!r) return error_reply(r.error());          // a CoreError, through api_error_from
// A refusal goes out as it is.
inline HttpResponse error_reply(HttpResponse refusal) { return refusal; }
// The error's status with the body {"error": message}.
HttpResponse error_reply(ApiError error);
// api_error_from's status and text as {"error": message}.
HttpResponse error_reply(CoreError error);
// 200 with the JSON value, or the error's reply.
HttpResponse api_response(ApiResult result);
// The mapping table: every kind of CoreError has its status and text.
ApiError api_error_from(CoreError error);

}  // namespace brantle::local
