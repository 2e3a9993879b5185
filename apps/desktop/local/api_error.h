#pragma once
// The local API's error value and the functions that turn handler results
// into replies. Every store or server-client failure reaches the user
// through api_error_from, the one mapping from CoreError to status and text.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "apps/desktop/local/http.h"
#include "brantle-core/common/core_error.h"
#include "brantle-core/common/json.h"

namespace brantle::local {

struct ApiError {
  std::string message;  // shown to the user
  std::uint16_t status = 500;

  static ApiError make(std::uint16_t status, std::string message) { return {std::move(message), status}; }
};

// A handler's JSON result, or a status chosen by the handler with its JSON.
using ApiResult = std::expected<Json, ApiError>;
using ApiStatusResult = std::expected<std::pair<std::uint16_t, Json>, ApiError>;

inline std::unexpected<ApiError> api_fail(std::uint16_t status, std::string message) {
  return std::unexpected<ApiError>(ApiError::make(status, std::move(message)));
}

// The error's status with the body {"error": message}.
HttpResponse api_error_response(ApiError error);
// 200 with the JSON value, or the error's reply.
HttpResponse api_response(ApiResult result);
// The chosen status with the JSON value, or the error's reply.
HttpResponse api_json_with_status(ApiStatusResult result);
// The mapping table: every kind of CoreError has its status and text.
ApiError api_error_from(CoreError error);

}  // namespace brantle::local
