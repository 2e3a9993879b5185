#include "apps/desktop/app/navigation.h"

#include <glib.h>

#include "apps/desktop/app/config.h"
#include "apps/desktop/local/guard.h"
#include "brantle-core/common/unicode_text.h"

namespace brantle::desktop {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The scheme in lower case, or empty when the text has none.
std::string scheme_of(std::string_view url) {
  std::string text(url);
  const char* scheme = g_uri_peek_scheme(text.c_str());  // interned, lower case
  return scheme ? std::string(scheme) : std::string();
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

}  // namespace

std::optional<Origin> url_origin(std::string_view url) {
  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  std::optional<Origin> origin;
  const char* host = g_uri_get_host(uri);
  // file:///path parses with an empty host: still no origin to share.
  if (host && *host) {
    std::string scheme = ascii_lower(g_uri_get_scheme(uri));
    int port = g_uri_get_port(uri);
    if (port < 0) port = default_port(scheme);
    if (port >= 0 && port <= 65535) origin = Origin{scheme, ascii_lower(host), static_cast<std::uint16_t>(port)};
  }
  g_uri_unref(uri);
  return origin;
}

bool is_app_origin(const Shell* shell, std::string_view url) {
  if (!shell) return false;
  auto app = shell->app_origin();
  if (!app) return false;
  auto origin = url_origin(url);
  return origin && *origin == *app;
}

bool is_app_page(const Shell* shell, std::string_view url) {
  if (!is_app_origin(shell, url)) return false;
  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const bool start = std::string_view(g_uri_get_path(uri)) == local::kStartPath;
  g_uri_unref(uri);
  return !start;
}

bool may_load_in_window(const Shell* shell, std::string_view url) {
  if (is_app_origin(shell, url)) return true;
  const std::string scheme = scheme_of(url);
  // The built-in content is only served under its own scheme (its host
  // "app" under http would be some machine on the network), so one rule
  // covers both its scheme and its host.
  if (scheme == kShellScheme) return true;
  return scheme == "about";
}

void open_external(platform::SystemOpener* opener, std::string_view url) {
  if (!opener) return;
  const std::string scheme = scheme_of(url);
  if (scheme == "http" || scheme == "https" || scheme == "mailto") opener->open(std::string(url));
}

bool on_navigation(const Shell* shell, platform::SystemOpener* opener, std::string_view url) {
  if (may_load_in_window(shell, url)) return true;
  open_external(opener, url);
  return false;
}

bool on_new_window(const Shell* shell, platform::SystemOpener* opener, std::string_view url) {
  if (is_app_origin(shell, url)) return true;
  open_external(opener, url);
  return false;
}

std::string window_title(std::string_view page_title) {
  std::string_view trimmed = trim_white_space(page_title);
  return trimmed.empty() ? std::string(kProductName) : std::string(trimmed);
}

}  // namespace brantle::desktop
