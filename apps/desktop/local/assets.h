#pragma once
// The embedded web interface: ui_assets, generated at build time from
// apps/desktop/web/ (sorted by path in byte order), and serve_asset, the
// router's fallback for every path without an API route.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "apps/desktop/local/http/http.h"

namespace brantle::local {

struct UiAsset {
  std::string_view path;  // relative to the interface's root, "/" between folders
  std::optional<std::uint64_t> modified;
  std::optional<std::uint64_t> created;
  std::array<std::uint8_t, 32> digest;  // SHA-256 of data
  std::span<const unsigned char> data;
};

// The table built into the executable, sorted by path.
extern const std::span<const UiAsset> ui_assets;

// The asset stored under `path` ("\" read as "/"), by binary search.
const UiAsset* find_asset(std::string_view path);
const UiAsset* find_asset_in(std::span<const UiAsset> table, std::string_view path);

// The reply for a request without an API route; uses only the request's path.
HttpResponse serve_asset(const HttpRequest& req);
HttpResponse serve_asset_from(std::span<const UiAsset> table, const HttpRequest& req);
// index.html with the runtime meta tag right after its first "<head>".
HttpResponse serve_index_html();
HttpResponse serve_index_html_from(std::span<const UiAsset> table);

// The media type of a path by its extension; "application/octet-stream"
// when unknown.
std::string_view media_type(std::string_view path);

}  // namespace brantle::local
