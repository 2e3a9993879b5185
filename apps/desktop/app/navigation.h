#pragma once
// What the windows may show: the local server's pages, the built-in
// content and "about:" pages. Everything else is handed to the user's own
// programs (http, https and mailto only) and never loaded in a window.
// Pure decisions here; window.cpp connects them to the web views.

#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/app/shell.h"
#include "apps/desktop/platform/system_opener.h"

namespace brantle::desktop {

// The origin of an absolute URL: scheme and host in lower case, the port
// with a missing one read as the scheme's default. None for a URL without
// a host (mailto:, javascript:, file:///...), whose origin is opaque and
// equals no other, and for text that is no URL. The web views hand over
// their own canonical form of every address; this reads that form.
std::optional<Origin> url_origin(std::string_view url);

// Whether `url` has the app origin held in `shell`; false while it holds
// none (or there is no shell).
bool is_app_origin(const Shell* shell, std::string_view url);

// Whether `url` is a page of the web interface: the app origin, but not the
// one-time start address, which only sets the session cookie and redirects.
bool is_app_page(const Shell* shell, std::string_view url);

// The rules for a window's top-level navigation, in order: the app origin,
// the built-in content's scheme, "about". True when the window may load it.
bool may_load_in_window(const Shell* shell, std::string_view url);

// Hands `url` to `opener` when its scheme is http, https or mailto; drops
// anything else (file, javascript, custom schemes). No opener: dropped.
void open_external(platform::SystemOpener* opener, std::string_view url);

// A navigation a window asked for: true lets it proceed; otherwise the URL
// went to open_external and the navigation is cancelled.
bool on_navigation(const Shell* shell, platform::SystemOpener* opener, std::string_view url);

// A request for a new window: true when the app origin may open one; else
// the URL went to open_external and the request is refused.
bool on_new_window(const Shell* shell, platform::SystemOpener* opener, std::string_view url);

// The window title for a page title: Unicode white space trimmed, "Brantle"
// when nothing is left.
std::string window_title(std::string_view page_title);

}  // namespace brantle::desktop
