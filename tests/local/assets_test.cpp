/*
 * Exercises how the desktop server serves the built web app. A table of UiAsset entries, sorted by
 * path, is searched for each request. The root and client routes get the index page, with a
 * runtime meta tag inserted after its first <head>. Stored files get a media type from their
 * extension and a cache policy. serve_asset_from is first tested against a small fixed table. Then
 * the shipped ui_assets table and a running TestServer are checked end to end, HEAD included,
 * while EnvGuard handles the runtime variables each test changes.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "apps/desktop/local/assets.h"
#include "local/support.h"

namespace brantle::local {
namespace {

using testing::EnvGuard;

// Views a string's bytes as the unsigned span a UiAsset holds. Every argument here is a string
// literal with static storage, so the spans never dangle.
std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

constexpr std::string_view kIndex = "<html><head><title>x</title></head><body><head></body></html>";

// A small table shaped like the shipped one, sorted by path.
const UiAsset kTable[] = {
    {"assets/app-1a2b3c.js", {}, {}, {}, bytes("console.log(1)")},
    {"assets/font-9f8e.woff2", {}, {}, {}, bytes("wOF2")},
    {"assets/style-77aa.css", {}, {}, {}, bytes("body{}")},
    {"favicon.svg", {}, {}, {}, bytes("<svg/>")},
    {"icon-256.png", {}, {}, {}, bytes("\x89PNG")},
    {"index.html", {}, {}, {}, bytes(kIndex)},
    {"manifest.webmanifest", {}, {}, {}, bytes("{}")},
    {"sw.js", {}, {}, {}, bytes("self.skipWaiting()")},
};

// Builds a bare GET and serves it from kTable, so tests see exactly what serve_asset_from answers
// without a running server.
HttpResponse serve(std::string_view path) {
  HttpRequest req;
  req.method = "GET";
  req.path = std::string(path);
  return serve_asset_from(kTable, req);
}

// The index page as served with no runtime variable set. The meta tag goes only after the first
// <head>; the second one in the body is left as it is.
const std::string kDesktopPage =
    "<html><head>\n    <meta name=\"brantle-runtime\" content=\"desktop\" /><title>x</title></head><body><head></body></html>";

TEST(ServeAsset, IndexPageForTheRootAndClientRoutes) {
  EnvGuard env;
  env.unset("BRANTLE_DESKTOP_RUNTIME");
  env.unset("MOSSA_DESKTOP_RUNTIME");
  // Repeated slashes are folded. Paths with no dot that miss the table fall back to the index.
  // "/apix" and "/API/x" do not match the API prefix, so they count as client routes too.
  for (const char* path : {"/", "//", "///index.html", "/index.html", "/pages/123", "/settings", "/apix", "/API/x"}) {
    SCOPED_TRACE(path);
    auto r = serve(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kDesktopPage);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  }
}

TEST(ServeAsset, StoredFilesWithTypeAndCachePolicy) {
  struct Case {
    const char* path;
    const char* type;
    const char* cache;
  };
  // Hashed files under assets/ are cached for a year as immutable. The manifest and the icons must
  // be revalidated.
  const Case cases[] = {
      {"/assets/app-1a2b3c.js", "text/javascript", "public, max-age=31536000, immutable"},
      {"/assets/style-77aa.css", "text/css", "public, max-age=31536000, immutable"},
      {"//assets/font-9f8e.woff2", "font/woff2", "public, max-age=31536000, immutable"},
      {"/manifest.webmanifest", "application/manifest+json", "no-cache"},
      {"/favicon.svg", "image/svg+xml", "no-cache"},
      {"/icon-256.png", "image/png", "no-cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = serve(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Cache-Control"), c.cache);
    EXPECT_EQ(r.headers.size(), 2u);  // nothing else: no ETag, no Last-Modified
  }
  EXPECT_EQ(serve("/assets/app-1a2b3c.js").body, "console.log(1)");
}

TEST(ServeAsset, EmptyNotFoundForMissingFilesAndTheServiceWorker) {
  // A path with a dot that matches no stored file exactly, in the same case, gets an empty 404
  // instead of the index. sw.js is in the table and is still refused.
  for (const char* path : {"/sw.js", "/assets/app-0000.js", "/assets.v2/route", "/missing.png", "/INDEX.HTML",
                           "/Favicon.svg", "/assets/App-1a2b3c.js"}) {
    SCOPED_TRACE(path);
    auto r = serve(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
  }
  // A stored path in another case without a dot is a client route.
  EXPECT_EQ(serve("/Assets").status, 200);
}

TEST(ServeAsset, ApiPathsGetTheJsonError) {
  // Any path under /api, after slashes are folded, gets the JSON 404, even one that looks like a
  // file.
  for (const char* path : {"/api", "/api/", "/api/x.js", "//api/pages"}) {
    SCOPED_TRACE(path);
    auto r = serve(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"This feature is not available in the desktop app"})");
  }
}

TEST(ServeAsset, MissingIndexIsAServerError) {
  const UiAsset only[] = {{"favicon.svg", {}, {}, {}, bytes("<svg/>")}};
  HttpRequest req;
  req.path = "/";
  // With no index.html in the table the root cannot be served, so the reply is a plain-text 500.
  auto r = serve_asset_from(only, req);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "The web app is missing from this build");
  // A page without <head> is served as it is.
  const UiAsset headless[] = {{"index.html", {}, {}, {}, bytes("<p>hi</p>")}};
  EXPECT_EQ(serve_asset_from(headless, req).body, "<p>hi</p>");
}

TEST(ServeAsset, RuntimeTagFollowsTheEnvironment) {
  EnvGuard env;
  env.unset("MOSSA_DESKTOP_RUNTIME");
  env.set("BRANTLE_DESKTOP_RUNTIME", "mobile");
  // Only the exact lower-case value "mobile" changes the tag, and "Mobile" falls back to desktop.
  // MOSSA_DESKTOP_RUNTIME is read when BRANTLE_DESKTOP_RUNTIME is unset.
  EXPECT_NE(serve("/").body.find("<head>\n    <meta name=\"brantle-runtime\" content=\"mobile\" />"), std::string::npos);
  env.set("BRANTLE_DESKTOP_RUNTIME", "Mobile");
  EXPECT_EQ(serve("/").body, kDesktopPage);
  env.unset("BRANTLE_DESKTOP_RUNTIME");
  env.set("MOSSA_DESKTOP_RUNTIME", "mobile");
  EXPECT_NE(serve("/").body.find("content=\"mobile\""), std::string::npos);
}

TEST(FindAsset, BinarySearchIsExact) {
  EXPECT_NE(find_asset_in(kTable, "assets/app-1a2b3c.js"), nullptr);
  // A backslash finds the same entry as a forward slash, but a leading slash is not stripped by
  // the lookup itself.
  EXPECT_NE(find_asset_in(kTable, "assets\\app-1a2b3c.js"), nullptr);
  EXPECT_EQ(find_asset_in(kTable, "assets/app-1a2b3c.j"), nullptr);
  EXPECT_EQ(find_asset_in(kTable, "/index.html"), nullptr);
  for (const auto& a : kTable) EXPECT_EQ(find_asset_in(kTable, a.path), &a);
}

TEST(MediaType, ByExtensionWithoutRegardToCase) {
  EXPECT_EQ(media_type("a/b.JS"), "text/javascript");
  EXPECT_EQ(media_type("font.woff"), "application/font-woff");
  EXPECT_EQ(media_type("font.ttf"), "font/ttf");
  EXPECT_EQ(media_type("x.html"), "text/html");
  EXPECT_EQ(media_type("x.unknown"), "application/octet-stream");
  EXPECT_EQ(media_type("noext"), "application/octet-stream");
  // A dot in a directory name does not give the file a type.
  EXPECT_EQ(media_type("dir.js/file"), "application/octet-stream");
}

TEST(UiAssets, BuiltTableIsSortedAndHoldsTheIndex) {
  ASSERT_FALSE(ui_assets.empty());
  // find_asset searches the table by path, and the search needs the table to be sorted.
  EXPECT_TRUE(std::is_sorted(ui_assets.begin(), ui_assets.end(),
                             [](const UiAsset& a, const UiAsset& b) { return a.path < b.path; }));
  const UiAsset* index = find_asset("index.html");
  ASSERT_NE(index, nullptr);
  std::string_view page(reinterpret_cast<const char*>(index->data.data()), index->data.size());
  EXPECT_NE(page.find("<head>"), std::string_view::npos);
  // The built page must hold exactly one <head>, since the runtime tag goes after the first one.
  EXPECT_EQ(page.find("<head>"), page.rfind("<head>"));
}

TEST(UiAssets, ServedByTheRunningServer) {
  EnvGuard env;
  env.unset("BRANTLE_DESKTOP_RUNTIME");
  env.unset("MOSSA_DESKTOP_RUNTIME");
  testing::TestServer server;
  auto root = server.get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("<head>\n    <meta name=\"brantle-runtime\" content=\"desktop\" />"), std::string::npos);
  EXPECT_EQ(server.get("/index.html").body, root.body);
  EXPECT_EQ(server.get("//").body, root.body);
  EXPECT_EQ(server.get("/some/route").body, root.body);
  auto sw = server.get("/sw.js");
  EXPECT_EQ(sw.status, 404);
  EXPECT_EQ(sw.body, "");

  // The hashed script the index page loads.
  auto at = root.body.find("/assets/");
  ASSERT_NE(at, std::string::npos);
  // Cuts the script path from "/assets/" up to the closing quote of its attribute in the served
  // page.
  std::string script = root.body.substr(at, root.body.find('"', at) - at);
  auto js = server.get(script);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("Content-Type"), "text/javascript");
  EXPECT_EQ(js.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_NE(js.body.find("/api/pages"), std::string::npos);

  // HEAD gets the head of the same reply, without the body.
  std::string head = testing::send_raw_all(
      server.port(), "HEAD / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\nCookie: " +
                         server.cookie() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(root.body.size()) + "\r\n"), std::string::npos);
  // The HEAD reply keeps the Content-Length of the GET body, but nothing follows the blank line.
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");

  env.set("BRANTLE_DESKTOP_RUNTIME", "mobile");
  // The variable is read on each request, since the server that is already running changes its
  // tag.
  EXPECT_NE(server.get("/").body.find("content=\"mobile\""), std::string::npos);
}

}  // namespace
}  // namespace brantle::local
