/*
 * Builds a route table from path patterns split into segments and turns each request head into a
 * RequestPlan. Routes are registered in code through add, add_streaming and set_body_limit, and
 * merged from other Routers; a duplicate method or path aborts the program. match compares a path
 * against every route and keeps the most literal one, and plan runs the layer, match, the 405
 * check and the fallback in that order.
 */
#include "apps/desktop/local/http/router.h"

#include <cstdio>
#include <cstdlib>

namespace brantle::local {
namespace {

// A leading slash is dropped and every slash then splits, so "/" gives one empty segment and "/a/"
// gives {"a", ""}.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "{}" also counts as a parameter, with an empty name.
bool is_param(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// The route table is fixed in code; a conflict in it is a programming error
// that must not reach a user, so it stops the program at once.
[[noreturn]] void table_fault(const char* what, std::string_view pattern) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(pattern.size()), pattern.data());
  std::abort();
}

}  // namespace

const Handler* Route::handler_for(std::string_view method) const {
  for (const auto& [m, h] : methods) {
    if (m == method) return &h;
  }
  return nullptr;
}

bool Route::streams(std::string_view method) const {
  for (const auto& m : streaming) {
    if (m == method) return true;
  }
  return false;
}

std::string Route::allow() const {
  std::string out;
  for (const auto& [m, h] : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

Route* Router::find_pattern(std::string_view pattern) {
  for (auto& r : routes_) {
    if (r.pattern == pattern) return &r;
  }
  return nullptr;
}

// push_back may move routes_, so the Route pointer is taken only after it, and earlier Route
// pointers must not be kept across an add.
Router& Router::add(std::string_view pattern, std::string_view method, Handler handler) {
  Route* route = find_pattern(pattern);
  if (!route) {
    routes_.push_back(Route{std::string(pattern), split_path(pattern), {}, kDefaultBodyLimit, {}});
    route = &routes_.back();
  }
  // The table is fixed in code: a duplicate is a mistake of the table.
  if (route->handler_for(method)) table_fault("route registered twice", pattern);
  route->methods.emplace_back(std::string(method), std::move(handler));
  return *this;
}

Router& Router::add_streaming(std::string_view pattern, std::string_view method, Handler handler) {
  add(pattern, method, std::move(handler));
  // Never null here, since add has just created or found the path.
  find_pattern(pattern)->streaming.emplace_back(method);
  return *this;
}

// A pattern with no route yet is ignored, so this must follow the add that creates the path.
Router& Router::set_body_limit(std::string_view pattern, std::size_t limit) {
  if (Route* route = find_pattern(pattern)) route->body_limit = limit;
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& r : other.routes_) {
    if (find_pattern(r.pattern)) table_fault("path in two route tables", r.pattern);
    routes_.push_back(std::move(r));
  }
  // The other table's fallback replaces this one only when it has one.
  if (other.fallback_) fallback_ = std::move(other.fallback_);
  return *this;
}

Router& Router::set_fallback(Fallback fallback) {
  fallback_ = std::move(fallback);
  return *this;
}

Router& Router::set_layer(Layer layer) {
  layer_ = std::move(layer);
  return *this;
}

Router& Router::set_state(std::shared_ptr<AppState> state) {
  state_ = std::move(state);
  return *this;
}

std::optional<std::pair<const Route*, std::map<std::string, std::string, std::less<>>>> Router::match(
    std::string_view path) const {
  if (!path.starts_with('/')) return std::nullopt;
  auto segments = split_path(path);
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r.segments.size() != segments.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      if (is_param(r.segments[i])) {
        // A parameter matches any non-empty segment, so "/api/pages/" does not match
        // "/api/pages/{id}".
        ok = !segments[i].empty();
      } else {
        ok = r.segments[i] == segments[i];
      }
    }
    if (!ok) continue;
    if (!best) {
      best = &r;
      continue;
    }
    // Literal segments win over parameters, segment by segment from the left.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      bool rp = is_param(r.segments[i]), bp = is_param(best->segments[i]);
      if (rp != bp) {
        if (!rp) best = &r;
        break;
      }
    }
  }
  if (!best) return std::nullopt;
  std::map<std::string, std::string, std::less<>> params;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = best->segments[i];
    // "{id}" is stored under "id".
    if (is_param(s)) params.emplace(s.substr(1, s.size() - 2), segments[i]);
  }
  return std::make_pair(best, std::move(params));
}

RequestPlan Router::plan(HttpRequest& req) const {
  RequestPlan p;
  // The layer runs before matching, so it also answers paths that have no route.
  if (layer_) {
    if (auto answer = layer_(req)) {
      p.answer = std::move(*answer);
      return p;
    }
  }
  auto found = match(req.path);
  if (!found) {
    p.answer = fallback_ ? fallback_(req) : HttpResponse::empty(404);
    return p;
  }
  const Route* route = found->first;
  const Handler* h = route->handler_for(req.method);
  // The path exists but not for this method: 405 lists the registered ones.
  if (!h) {
    p.answer = HttpResponse::empty(405).with_header("Allow", route->allow());
    return p;
  }
  req.params = std::move(found->second);
  p.handler = h;
  p.body_limit = route->body_limit;
  p.streaming = route->streams(req.method);
  return p;
}

}  // namespace brantle::local
