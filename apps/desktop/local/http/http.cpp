/*
 * Case-insensitive lookup of header names on requests and replies, plus the reply builders that
 * set a body and its content type. The returned views point into the request's or reply's own
 * strings and stay valid only while that object lives unchanged.
 */
#include "apps/desktop/local/http/http.h"

namespace brantle::local {

// Only A to Z are folded (by adding 32); every other byte, non-ASCII included, must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// With repeated headers only the first in received order is seen; headers_named gives all of them.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpRequest::headers_named(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

// A missing parameter and an empty one look the same to the caller.
std::string_view HttpRequest::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

HttpResponse HttpResponse::json(std::uint16_t status, const Json& value) {
  HttpResponse r;
  r.status = status;
  // with_header appends and never replaces, so adding Content-Type again leaves two; header() then
  // returns this first one.
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = json_dump(value);
  return r;
}

HttpResponse HttpResponse::text(std::uint16_t status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::empty(std::uint16_t status) {
  HttpResponse r;
  r.status = status;
  return r;
}

HttpResponse& HttpResponse::with_header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

}  // namespace brantle::local
