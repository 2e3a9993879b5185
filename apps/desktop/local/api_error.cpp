/*
 * Turns handler results and core errors into JSON replies whose body is {"error": message}.
 * api_response sends 200 with the value or hands the error to error_reply. The CoreError overload
 * first maps the error through api_error_from, which chooses the status and text by error kind.
 */
#include "apps/desktop/local/api_error.h"

namespace brantle::local {

HttpResponse error_reply(ApiError error) {
  return HttpResponse::json(error.status, Json{{"error", std::move(error.message)}});
}

HttpResponse error_reply(CoreError error) { return error_reply(api_error_from(std::move(error))); }

HttpResponse api_response(ApiResult result) {
  if (!result) return error_reply(std::move(result.error()));
  return HttpResponse::json(200, *result);
}

ApiError api_error_from(CoreError error) {
  switch (error.kind) {
    case CoreErrorKind::NotFound:
      return ApiError::make(404, "Not found");
    case CoreErrorKind::ReadOnly:
      return ApiError::make(403, "You can only read this page");
    case CoreErrorKind::InvalidInput:
      // Only this kind passes the core message to the user unchanged.
      return ApiError::make(400, std::move(error.message));
    case CoreErrorKind::NetworkPolicy:
    case CoreErrorKind::Network:
      return ApiError::make(503, error.text());
    case CoreErrorKind::ServerAnswered: {
      // An out-of-range server status becomes 502: a status of 0 gives 502, while 404 passes
      // through.
      std::uint16_t status = (error.status >= 100 && error.status <= 999) ? error.status : 502;
      return ApiError::make(status, std::move(error.message));
    }
    case CoreErrorKind::NotSignedIn:
      return ApiError::make(401, "Sign in to the server again");
    case CoreErrorKind::LocalStorage:
    case CoreErrorKind::InvalidData:
    case CoreErrorKind::PageDocument:
    case CoreErrorKind::Pairing:
      // These kinds fall through to a 500 that carries the error text.
      break;
  }
  return ApiError::make(500, "Internal error: " + error.text());
}

}  // namespace brantle::local
