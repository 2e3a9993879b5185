#pragma once
// Reading path ids, query strings and JSON bodies the way the HTTP layer
// does: a request it cannot read is refused in plain text (400, 415, 422)
// before the handler's own logic runs.

#include <expected>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/desktop/local/http/http.h"
#include "brantle-core/common/json.h"
#include "brantle-core/common/uuid.h"

namespace brantle::local {

// application/x-www-form-urlencoded pairs: "+" is a space, percent escapes
// are decoded (a broken escape stays as written), empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// The path parameter `name` as a UUID, else a plain-text 400.
std::expected<Uuid, HttpResponse> path_uuid(const HttpRequest& req, std::string_view name = "id");

// The query's values of the `known` names; a known name given twice is a
// plain-text 400. Other names are ignored.
std::expected<std::map<std::string, std::string, std::less<>>, HttpResponse> query_params(
    const HttpRequest& req, std::initializer_list<std::string_view> known);

// The body as JSON: 415 without a JSON content type, 400 when it is not
// one JSON value (a key given twice included).
std::expected<Json, HttpResponse> json_body(const HttpRequest& req);

// A plain-text 422 for a JSON body or query value of the wrong shape.
HttpResponse unprocessable(std::string reason);

}  // namespace brantle::local
