/*
 * Turns parts of an HttpRequest into typed values, or into the plain-text error reply to send
 * instead. It handles form-decoded query pairs, a UUID path parameter, a filtered map of known
 * query fields, and a JSON body behind a Content-Type check. form_pairs feeds both query_params
 * and the guard's key lookup.
 */
#include "apps/desktop/local/http/extract.h"

#include "brantle-core/common/hex.h"

namespace brantle::local {
namespace {

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 &&
               hex_digit_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces, as in "a=1&&b" or after a trailing '&', are skipped; a piece without '=' gives
    // an empty value.
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Names and values are decoded after splitting, so an encoded %26 or %3D stays inside its
    // field.
    out.emplace_back(form_decode(name), form_decode(value));
  }
  return out;
}

std::expected<Uuid, HttpResponse> path_uuid(const HttpRequest& req, std::string_view name) {
  std::string_view text = req.param(name);
  if (auto id = Uuid::parse(text)) return *id;
  return std::unexpected(
      HttpResponse::text(400, "Invalid URL: Cannot parse `" + std::string(name) + "` from `" + std::string(text) + "`"));
}

std::expected<std::map<std::string, std::string, std::less<>>, HttpResponse> query_params(
    const HttpRequest& req, std::initializer_list<std::string_view> known) {
  std::map<std::string, std::string, std::less<>> out;
  for (auto& [name, value] : form_pairs(req.query)) {
    bool wanted = false;
    // Unknown fields are ignored; only a known one repeated, compared after decoding, is an error.
    for (auto k : known) wanted = wanted || k == name;
    if (!wanted) continue;
    if (out.count(name)) {
      return std::unexpected(
          HttpResponse::text(400, "Failed to deserialize query string: duplicate field `" + name + "`"));
    }
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

std::expected<Json, HttpResponse> json_body(const HttpRequest& req) {
  auto type = req.header("Content-Type");
  bool is_json = false;
  if (type) {
    std::string_view t = *type;
    // Parameters after ';' are dropped and trailing blanks trimmed, so "application/json;
    // charset=utf-8" and "application/vnd.x+json" both count, in any letter case.
    t = t.substr(0, t.find(';'));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    auto slash = t.find('/');
    if (slash != std::string_view::npos) {
      std::string_view top = t.substr(0, slash), sub = t.substr(slash + 1);
      is_json = iequals(top, "application") &&
                (iequals(sub, "json") || (sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json")));
    }
  }
  // The type is checked before parsing, so a missing or wrong type is 415 whatever the body holds.
  if (!is_json) return std::unexpected(HttpResponse::text(415, "Expected request with `Content-Type: application/json`"));
  auto parsed = parse_json_strict(req.body);
  if (!parsed) {
    return std::unexpected(
        HttpResponse::text(400, "Failed to parse the request body as JSON: " + parsed.error().message));
  }
  return std::move(*parsed);
}

HttpResponse unprocessable(std::string reason) {
  return HttpResponse::text(422, "Failed to deserialize the JSON body into the target type: " + std::move(reason));
}

}  // namespace brantle::local
