#pragma once
// The one table of API handlers that are not built yet. Each answers 501
// {"error":"Not implemented yet"} so that what is missing stays visible and
// listable; never a fake success. When an area lands, it deletes its rows
// here and registers its real handlers in its own register_*_routes.

#include <span>
#include <string_view>

#include "apps/desktop/local/http/router.h"

namespace brantle::local {

struct PlaceholderRoute {
  std::string_view area;     // the route table it belongs to ("pages", "desktop", ...)
  std::string_view path;     // route pattern, e.g. "/api/pages/{id}"
  std::string_view method;   // "GET", "POST", "PATCH", "PUT" or "DELETE"
  std::string_view handler;  // the name the real handler will have
};

// Every placeholder row, in route-table order.
std::span<const PlaceholderRoute> placeholder_routes();
// The handler of a placeholder row: 501 {"error":"Not implemented yet"}.
Handler not_implemented();
// Adds the placeholder rows of `area` to `router`.
void add_placeholders(Router& router, std::string_view area);
// The routes of the areas not built yet (every area but pages, whose one
// placeholder row its own table adds), with their body limits.
void register_placeholder_routes(Router& router);

}  // namespace brantle::local
