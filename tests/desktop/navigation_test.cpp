// Which addresses a window may show and which go to the user's programs.

#include <gtest/gtest.h>

#include <vector>

#include "apps/desktop/app/navigation.h"

namespace brantle::desktop {
namespace {

struct RecordingOpener final : platform::SystemOpener {
  std::vector<std::string> opened;
  void open(const std::string& url) override { opened.push_back(url); }
};

TEST(UrlOrigin, SchemeHostAndDefaultPort) {
  struct Case {
    const char* url;
    std::optional<Origin> origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4312/pages?x=1#y", Origin{"http", "127.0.0.1", 4312}},
      {"http://127.0.0.1/", Origin{"http", "127.0.0.1", 80}},
      {"HTTP://LocalHost:80/", Origin{"http", "localhost", 80}},
      {"https://example.invalid/a", Origin{"https", "example.invalid", 443}},
      {"http://127.0.0.1:4312@evil.example/", Origin{"http", "evil.example", 80}},
      {"http://[::1]:9/", Origin{"http", "::1", 9}},
      {"brantle-shell://app/index.html", Origin{"brantle-shell", "app", 0}},
      {"mailto:ann@example.com", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/hostname", std::nullopt},
      {"about:blank", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      {"http://127.0.0.1:99999/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_origin(c.url), c.origin);
  }
}

TEST(Navigation, RulesWithAndWithoutTheAppOrigin) {
  Shell with_origin;
  with_origin.set_app_origin(Origin{"http", "127.0.0.1", 4312});
  Shell without_origin;
  struct Case {
    const char* url;
    bool allowed;       // loads in the window (with the origin set)
    bool allowed_before;  // ... before the local server runs
    bool handed_out;    // reaches the opener when not allowed
  };
  const Case cases[] = {
      {"http://127.0.0.1:4312/", true, false, true},
      {"http://127.0.0.1:4312/#/page/1", true, false, true},
      {"http://127.0.0.1:4312/__brantle/start?key=ab", true, false, true},
      {"http://localhost:4312/", false, false, true},
      {"http://127.0.0.1:4313/", false, false, true},
      {"https://127.0.0.1:4312/", false, false, true},
      {"http://127.0.0.1:4312@evil.example/", false, false, true},
      {"https://example.invalid/", false, false, true},
      {"mailto:ann@example.com", false, false, true},
      {"file:///etc/hostname", false, false, false},
      {"javascript:alert(1)", false, false, false},
      {"brantle://page/1", false, false, false},
      {"data:text/html,hi", false, false, false},
      {"brantle-shell://app/index.html?error=x", true, true, false},
      {"about:blank", true, true, false},
      {"http://app/index.html", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RecordingOpener opener;
    EXPECT_EQ(on_navigation(&with_origin, &opener, c.url), c.allowed);
    EXPECT_EQ(opener.opened.size(), !c.allowed && c.handed_out ? 1u : 0u);
    if (!opener.opened.empty()) {
      EXPECT_EQ(opener.opened[0], c.url);
    }
    RecordingOpener before;
    EXPECT_EQ(on_navigation(&without_origin, &before, c.url), c.allowed_before);
    EXPECT_EQ(on_navigation(nullptr, nullptr, c.url), c.allowed_before);
    EXPECT_EQ(before.opened.size(), !c.allowed_before && c.handed_out ? 1u : 0u);
  }
}

TEST(Navigation, NewWindowsOnlyForTheAppOrigin) {
  Shell shell;
  shell.set_app_origin(Origin{"http", "127.0.0.1", 4312});
  RecordingOpener opener;
  EXPECT_TRUE(on_new_window(&shell, &opener, "http://127.0.0.1:4312/other"));
  // Built-in and blank pages are no reason for a window of their own.
  EXPECT_FALSE(on_new_window(&shell, &opener, "about:blank"));
  EXPECT_FALSE(on_new_window(&shell, &opener, "brantle-shell://app/"));
  EXPECT_FALSE(on_new_window(&shell, &opener, "https://example.invalid/"));
  EXPECT_FALSE(on_new_window(&shell, &opener, "javascript:void(0)"));
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://example.invalid/"});
}

// Routes wait until the window shows an interface page: the start address
// (answered with a redirect, or a refusal) and pages elsewhere are none.
TEST(Navigation, AppPagesAreTheOriginWithoutTheStartAddress) {
  Shell shell;
  shell.set_app_origin(Origin{"http", "127.0.0.1", 4312});
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:4312/", true},
      {"http://127.0.0.1:4312/#/page/1", true},
      {"http://127.0.0.1:4312/index.html?x=1", true},
      {"http://127.0.0.1:4312/__brantle/start?key=ab", false},
      {"http://127.0.0.1:4312/__brantle/start?key=ab#/page/1", false},
      {"http://127.0.0.1:4312/__brantle/start", false},
      {"http://127.0.0.1:4312/__brantle/started", true},
      {"http://127.0.0.1:4313/", false},
      {"about:blank", false},
      {"brantle-shell://app/index.html?error=x", false},
      {"", false},
  };
  for (const auto& [url, page] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(is_app_page(&shell, url), page);
  }
  Shell without_origin;
  EXPECT_FALSE(is_app_page(&without_origin, "http://127.0.0.1:4312/"));
  EXPECT_FALSE(is_app_page(nullptr, "http://127.0.0.1:4312/"));
}

TEST(WindowTitle, TrimmedOrTheProductName) {
  struct Case {
    std::string title;
    std::string shown;
  };
  const Case cases[] = {
      {"  Plan  ", "Plan"},
      {"   ", "Brantle"},
      {"", "Brantle"},
      {"\u00a0\u3000Plan B\u2003\n", "Plan B"},
      {"Zażółć", "Zażółć"},
      {"\u3000\u2028", "Brantle"},
      {std::string(100000, 'x'), std::string(100000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.substr(0, 20));
    EXPECT_EQ(window_title(c.title), c.shown);
  }
}

}  // namespace
}  // namespace brantle::desktop
