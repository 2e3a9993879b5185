/*
 * Serves the table of routes not built yet. Each row whose area matches is registered on the
 * router with a handler that answers 501, and the same table is exposed as a span so the missing
 * routes can be listed.
 */
#include "apps/desktop/local/placeholders.h"

#include <array>

#include "apps/desktop/local/api_error.h"

namespace brantle::local {
namespace {

// Every route is built; the table stays for the next area that lands.
constexpr std::array<PlaceholderRoute, 0> kPlaceholders{};

HttpResponse not_implemented_reply(HttpRequest&, AppState&) {
  return error_reply(ApiError::make(501, "Not implemented yet"));
}

}  // namespace

std::span<const PlaceholderRoute> placeholder_routes() { return kPlaceholders; }

Handler not_implemented() { return plain_handler<not_implemented_reply>(); }

void add_placeholders(Router& router, std::string_view area) {
  for (const auto& row : kPlaceholders) {
    if (row.area == area) router.add(row.path, row.method, not_implemented());
  }
}

// Walks a fixed list of area names. Pages is not in it, because its own route table adds its rows.
void register_placeholder_routes(Router& router) {
  for (std::string_view area :
       {"comments", "desktop", "updates", "meetings", "transcription", "work", "other"}) {
    add_placeholders(router, area);
  }
}

}  // namespace brantle::local
