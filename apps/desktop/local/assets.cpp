/*
 * Serves the web interface built into the executable for every request that has no API route.
 * serve_asset_from strips leading slashes and refuses API paths. It answers the root and
 * index.html with the page plus a runtime meta tag, and otherwise binary-searches a UiAsset table
 * sorted by path. Found files get a media type from their extension and a cache policy; other
 * names get an empty 404 or the page. Each *_from variant takes the table as an argument, and its
 * plain twin passes ui_assets.
 */
#include "apps/desktop/local/assets.h"

#include <algorithm>
#include <string>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/helpers.h"
#include "brantle-core/common/json.h"

namespace brantle::local {
namespace {

struct MediaType {
  std::string_view ext;
  std::string_view type;
};

// Sorted by extension; lower case.
constexpr MediaType kMediaTypes[] = {
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"mjs", "text/javascript"},
    {"otf", "font/otf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
};

HttpResponse empty_not_found() { return HttpResponse::text(404, ""); }

}  // namespace

// Only the part after the last "/" is searched for a dot, so "dir.d/file" has no extension and
// gets application/octet-stream. The extension is lower-cased in ASCII and matched by a linear
// scan: "x.JS" gives "js" and text/javascript, while "a.tar.gz" tries only "gz".
std::string_view media_type(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(last.substr(dot + 1));
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    for (const auto& m : kMediaTypes) {
      if (m.ext == ext) return m.type;
    }
  }
  return "application/octet-stream";
}

const UiAsset* find_asset_in(std::span<const UiAsset> table, std::string_view path) {
  std::string key(path);
  // Backslashes become slashes before the search, so "assets\app.js" finds "assets/app.js".
  // lower_bound needs the table in byte order of path, and the equality test rejects the
  // next-greater entry it returns for an absent key.
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const UiAsset& a, const std::string& k) { return a.path < std::string_view(k); });
  if (it == table.end() || it->path != key) return nullptr;
  return &*it;
}

const UiAsset* find_asset(std::string_view path) { return find_asset_in(ui_assets, path); }

HttpResponse serve_index_html_from(std::span<const UiAsset> table) {
  const UiAsset* index = find_asset_in(table, "index.html");
  if (!index) return HttpResponse::text(500, "The web app is missing from this build");
  std::string page =
      valid_utf8(std::string_view(reinterpret_cast<const char*>(index->data.data()), index->data.size()));
  std::string_view tag = runtime_is_mobile() ? R"(<meta name="brantle-runtime" content="mobile" />)"
                                             : R"(<meta name="brantle-runtime" content="desktop" />)";
  // The tag goes 6 characters past the start of the first "<head>"; a page without "<head>" is
  // served unchanged.
  if (auto at = page.find("<head>"); at != std::string::npos) {
    page.insert(at + 6, "\n    " + std::string(tag));
  }
  HttpResponse r;
  r.status = 200;
  r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  r.headers.push_back({"Cache-Control", "no-cache"});
  r.body = std::move(page);
  return r;
}

HttpResponse serve_index_html() { return serve_index_html_from(ui_assets); }

HttpResponse serve_asset_from(std::span<const UiAsset> table, const HttpRequest& req) {
  std::string_view name = req.path;
  while (name.starts_with('/')) name.remove_prefix(1);
  if (name == "api" || name.starts_with("api/")) {
    return error_reply(ApiError::make(404, "This feature is not available in the desktop app"));
  }
  if (name.empty() || name == "index.html") return serve_index_html_from(table);
  // The service worker ships with the interface but must never install
  // itself inside the desktop web view.
  if (name == "sw.js") return empty_not_found();
  if (const UiAsset* asset = find_asset_in(table, name)) {
    HttpResponse r;
    r.status = 200;
    r.headers.push_back({"Content-Type", std::string(media_type(name))});
    r.headers.push_back(
        {"Cache-Control", name.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache"});
    r.body.assign(reinterpret_cast<const char*>(asset->data.data()), asset->data.size());
    return r;
  }
  // A missing name with a dot gets an empty 404, while one without a dot, such as
  // "settings/profile", gets index.html.
  if (name.find('.') != std::string_view::npos) return empty_not_found();
  return serve_index_html_from(table);
}

HttpResponse serve_asset(const HttpRequest& req) { return serve_asset_from(ui_assets, req); }

}  // namespace brantle::local
