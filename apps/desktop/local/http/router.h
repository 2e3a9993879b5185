#pragma once
// The request router of the local server: route paths made of literal and
// {param} segments, one method table per path, a body limit per path, one
// layer in front of everything (the request guard) and a fallback for every
// path without a route (the web interface).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/desktop/local/http/http.h"

namespace brantle::local {

struct AppState;

// A route handler: the request (with its body and path parameters) and the
// shared state; returns the complete reply.
using Handler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&, std::shared_ptr<AppState>)>;

// Wraps a plain function `HttpResponse f(HttpRequest&, AppState&)` as a
// Handler, for handlers that never wait.
template <HttpResponse (*F)(HttpRequest&, AppState&)>
Handler plain_handler() {
  return [](HttpRequest& req, std::shared_ptr<AppState> state) -> boost::asio::awaitable<HttpResponse> {
    co_return F(req, *state);
  };
}

// The most a handler may read of a request body, unless its path says more.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

struct Route {
  std::string pattern;                // e.g. "/api/pages/{id}"
  std::vector<std::string> segments;  // pattern split at "/", without the leading empty one
  std::vector<std::pair<std::string, Handler>> methods;  // in order of registration
  std::size_t body_limit = kDefaultBodyLimit;
  // Methods whose handler reads the body itself (HttpRequest::body_reader).
  std::vector<std::string> streaming;

  const Handler* handler_for(std::string_view method) const;
  bool streams(std::string_view method) const;
  // "GET, POST": the methods of the path, for the Allow header.
  std::string allow() const;
};

// What the server does with a request whose head has been read.
struct RequestPlan {
  // Answer at once, without reading the body (guard refusals, the session
  // start, 405, the fallback).
  std::optional<HttpResponse> answer;
  // Otherwise: read at most body_limit bytes of body, then call the handler.
  const Handler* handler = nullptr;
  std::size_t body_limit = kDefaultBodyLimit;
  // The handler runs once the head is read and reads the body through
  // HttpRequest::body_reader, within body_limit.
  bool streaming = false;
};

class Router {
 public:
  using Layer = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
  using Fallback = std::function<HttpResponse(const HttpRequest&)>;

  // Adds `method` with its handler to the path's method table (creating the
  // path). A method registered twice on one path is a programming error.
  Router& add(std::string_view pattern, std::string_view method, Handler handler);
  // As add, for a handler that reads the body itself while it is arriving.
  Router& add_streaming(std::string_view pattern, std::string_view method, Handler handler);
  // The body limit of every method of the path, including its 405 answer.
  Router& set_body_limit(std::string_view pattern, std::size_t limit);
  // Adds every route of `other`; no path may be in both.
  Router& merge(Router other);
  Router& set_fallback(Fallback fallback);
  // Runs in front of every route and the fallback; an answer ends the request.
  Router& set_layer(Layer layer);
  // The state handed to every handler.
  Router& set_state(std::shared_ptr<AppState> state);

  // The route matching `path` (literal segments before parameters,
  // case-sensitive, no percent-decoding) and its parameters.
  std::optional<std::pair<const Route*, std::map<std::string, std::string, std::less<>>>> match(
      std::string_view path) const;
  // Layer, match, 405 and fallback for a request whose head is known; fills
  // req.params when a handler is chosen.
  RequestPlan plan(HttpRequest& req) const;

  const std::vector<Route>& routes() const { return routes_; }
  const std::shared_ptr<AppState>& state() const { return state_; }

 private:
  Route* find_pattern(std::string_view pattern);
  std::vector<Route> routes_;
  Fallback fallback_;
  Layer layer_;
  std::shared_ptr<AppState> state_;
};

}  // namespace brantle::local
