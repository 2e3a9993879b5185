// What real web views may navigate to, in process: a loopback test server
// of our own plays the local server, a recording opener the user's browser.

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "apps/desktop/app/navigation.h"
#include "apps/desktop/app/shell.h"
#include "apps/desktop/local/local_server.h"
#include "apps/desktop/platform/gio_system_opener.h"
#include "apps/desktop/platform/memory_credential_store.h"
#include "desktop_gui/process.h"
#include "desktop_gui/web_view.h"
#include "support/temp_dir.h"

namespace brantle::desktop {
namespace {

using namespace std::chrono_literals;

// Plays the user's browser: every address the shell hands out is appended here in call order, so a
// test can tell a hand-off from a drop by comparing the size before and after one action.
struct RecordingOpener final : platform::SystemOpener {
  std::vector<std::string> opened;
  void open(const std::string& url) override { opened.push_back(url); }
};

// Pages with titles and a session cookie; remembers the Cookie header of
// every request by path.
class PageServer {
 public:
  // One handler takes every path. Port 0 lets the system pick a free loopback port, read back from
  // the first listening URI. When listening fails, a test failure is recorded and port_ stays 0.
  PageServer() {
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, &PageServer::handle, this, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      ADD_FAILURE() << (error ? error->message : "listen failed");
      if (error) g_error_free(error);
      return;
    }
    GSList* uris = soup_server_get_uris(server_);
    if (uris) port_ = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    // Each URI in the list holds a reference, so the list is freed together with its elements.
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  // Stops listening and closes connections before the last reference to the server is dropped.
  ~PageServer() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // The Cookie header of the first request of `path`; empty text when it
  // came without one; none before any.
  std::optional<std::string> cookie_of(const std::string& path) const {
    auto it = cookies_.find(path);
    if (it == cookies_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Records the Cookie header before the path is checked, so even a request that gets 404 shows up
  // in cookie_of. Only "/" sets the session cookie. A 404 is sent without a body.
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<PageServer*>(data);
    const char* cookie = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Cookie");
    // emplace leaves an existing key alone, so the first request of a path wins and later ones,
    // such as reloads, are not recorded.
    self->cookies_.emplace(path, cookie ? cookie : "");
    std::string body;
    const std::string p = path;
    if (p == "/") {
      // HttpOnly keeps the cookie out of document.cookie, so a later Cookie header can only come
      // from the web view's own cookie store.
      soup_message_headers_append(soup_server_message_get_response_headers(msg), "Set-Cookie",
                                  "brantle_test=s1; Path=/; HttpOnly");
      // The padded title checks trimming ("  Plan  " becomes "Plan"). The sentinel exists only in
      // this document, so page_state reads "1 ..." until some other document replaces it.
      body = "<!doctype html><title>  Plan  </title><body>home<script>window.sentinel = 1;</script>";
    } else if (p == "/second") {
      body = "<!doctype html><title>Second</title><body>second";
    } else if (p == "/popup") {
      body = "<!doctype html><title>Popup</title><body>popup";
    } else {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    soup_server_message_set_status(msg, 200, nullptr);
    // SOUP_MEMORY_COPY copies the body, so the local string may end when the handler returns.
    soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, body.data(), body.size());
  }

  SoupServer* server_ = nullptr;
  std::uint16_t port_ = 0;
  // Path to the Cookie header of that path's first request; an empty string when the request had
  // none.
  std::map<std::string, std::string> cookies_;
};

std::string title_of(NativeWindow window) { return gtk_window_get_title(GTK_WINDOW(window)); }

class WindowNavigation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run inside tests/support/desktop-env";
    // Static, so it is made once per process and outlives every test of the suite.
    static AppContext context = generate_context();
    register_shell_content(context);
  }

  // The app origin comes from the server root, so this server's pages count as the app's own. The
  // shell and opener pointers are set before any test opens a window.
  void SetUp() override {
    shell_.set_app_origin(*url_origin(server_.url("/")));
    set_window_shell(&shell_);
    set_window_opener(&opener_);
  }
  void TearDown() override {
    // Windows go first, while the shell and opener they were opened with are still set.
    for (auto* w : windows_) gtk_widget_destroy(w);
    set_window_shell(nullptr);
    set_window_opener(nullptr);
  }

  // Keeps each window for TearDown. Returns nullptr on failure after recording it, so callers
  // still ASSERT.
  NativeWindow open(const std::string& label, const std::string& url) {
    auto window = open_window(label, WindowAddress::url(url), true);
    EXPECT_TRUE(window);
    if (!window) return nullptr;
    windows_.push_back(*window);
    return *window;
  }

  // The page's own state: its address and whether its first script ran
  // in this very document (a new document would have lost it).
  std::string page_state(NativeWindow w) {
    return evaluate(view_of(w), "String(window.sentinel) + ' ' + location.href").value_or("(no answer)");
  }

  // True only once the view's URI equals `uri` exactly and no load is in progress.
  bool wait_loaded(NativeWindow w, const std::string& uri) {
    return spin_until([&] {
      const char* now = webkit_web_view_get_uri(view_of(w));
      return now && uri == now && !webkit_web_view_is_loading(view_of(w));
    });
  }

  // A link the page clicks itself.
  void click_link(NativeWindow w, const std::string& url, const char* target = "") {
    // The link is made and clicked from script, so the navigation passes through the view's policy
    // as a user's link would. An empty target asks for the same window, "_blank" for a new one.
    // `target` goes in unquoted, while the URL goes through js_quote. The trailing 'ok' gives
    // evaluate a value.
    evaluate(view_of(w), fmt::format("var a = document.createElement('a'); a.href = {}; a.target = '{}'; "
                                     "document.body.appendChild(a); a.click(); 'ok'",
                                     js_quote(url), target));
  }
  // Wraps `s` in single quotes and escapes only quote and backslash. For example, it's becomes
  // 'it\'s'.
  static std::string js_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  }

  PageServer server_;
  Shell shell_;
  RecordingOpener opener_;
  std::vector<NativeWindow> windows_;
};

// Each case either reaches the opener exactly once with its text unchanged or is dropped. In both
// cases the page keeps its own document.
TEST_F(WindowNavigation, OutsideAddressesGoOutAndThePageStays) {
  NativeWindow w = open("nav-links", server_.url("/"));
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_loaded(w, server_.url("/")));
  const std::string home = "1 " + server_.url("/");
  ASSERT_EQ(page_state(w), home);

  struct Case {
    std::string url;
    std::optional<std::string> handed_out;  // what reaches the opener
  };
  // A neighbouring port is a different origin on the same host. 41234 gives 41235, and 65535 wraps
  // to 1 so the value still fits in 16 bits.
  const std::uint16_t other = static_cast<std::uint16_t>(server_.port() == 65535 ? 1 : server_.port() + 1);
  // localhost on the server's own port counts as outside, and so does the userinfo trick, whose
  // host is evil.example. file, javascript and the custom scheme are neither loaded nor handed
  // out.
  const std::vector<Case> cases = {
      {"https://example.invalid/", "https://example.invalid/"},
      {fmt::format("http://localhost:{}/", server_.port()), fmt::format("http://localhost:{}/", server_.port())},
      {fmt::format("http://127.0.0.1:{}/", other), fmt::format("http://127.0.0.1:{}/", other)},
      {fmt::format("http://127.0.0.1:{}@evil.example/", server_.port()),
       fmt::format("http://127.0.0.1:{}@evil.example/", server_.port())},
      {"mailto:ann@example.com", "mailto:ann@example.com"},
      {"file:///etc/hostname", std::nullopt},
      {"javascript:void(0)", std::nullopt},
      {"brantle://page/1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t before = opener_.opened.size();
    click_link(w, c.url);
    if (c.handed_out) {
      ASSERT_TRUE(spin_until([&] { return opener_.opened.size() > before; }, 30s));
      EXPECT_EQ(opener_.opened.back(), *c.handed_out);
    } else {
      // A dropped link sends no signal that it is done, so the test waits a fixed time instead.
      spin_for(1500ms);  // time enough for a load that must not come
    }
    // Exactly one more per handed-out case, so a duplicate hand-off fails here.
    EXPECT_EQ(opener_.opened.size(), before + (c.handed_out ? 1 : 0));
    // The sentinel surviving shows that no new document replaced the page.
    EXPECT_EQ(page_state(w), home);
  }
}

TEST_F(WindowNavigation, SameOriginBuiltInAndBlankPagesLoad) {
  NativeWindow w = open("nav-inside", server_.url("/"));
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_loaded(w, server_.url("/")));
  click_link(w, server_.url("/second"));
  EXPECT_TRUE(wait_loaded(w, server_.url("/second")));
  EXPECT_TRUE(spin_until([&] { return title_of(w) == "Second"; }));

  // Blank, built-in (query included) and same-origin pages load in the view. The loop ends back on
  // the server root.
  const std::string pages[] = {"about:blank", "brantle-shell://app/index.html?error=x", server_.url("/")};
  for (const auto& page : pages) {
    SCOPED_TRACE(page);
    webkit_web_view_load_uri(view_of(w), page.c_str());
    EXPECT_TRUE(wait_loaded(w, page));
  }
  EXPECT_TRUE(opener_.opened.empty());
}

TEST_F(WindowNavigation, BeforeTheOriginIsSetOnlyBuiltInAndAboutLoad) {
  // A Shell that holds no origin; TearDown clears the pointer again.
  Shell no_origin;
  set_window_shell(&no_origin);
  NativeWindow w = open("nav-early", "about:blank");
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_loaded(w, "about:blank"));
  // The local server's address is an outside one while no origin is held.
  webkit_web_view_load_uri(view_of(w), server_.url("/").c_str());
  ASSERT_TRUE(spin_until([&] { return !opener_.opened.empty(); }, 30s));
  EXPECT_EQ(opener_.opened, std::vector<std::string>{server_.url("/")});
  // cookie_of is empty only when the path was never requested, so the server was never contacted.
  EXPECT_FALSE(server_.cookie_of("/"));  // never requested
  const std::string built_in = "brantle-shell://app/index.html";
  webkit_web_view_load_uri(view_of(w), built_in.c_str());
  EXPECT_TRUE(wait_loaded(w, built_in));
}

TEST_F(WindowNavigation, TitlesFollowThePage) {
  NativeWindow w = open("nav-titles", server_.url("/"));
  ASSERT_TRUE(w);
  EXPECT_TRUE(spin_until([&] { return title_of(w) == "Plan"; })) << title_of(w);
  evaluate(view_of(w), "document.title = '   '; 'ok'");
  EXPECT_TRUE(spin_until([&] { return title_of(w) == "Brantle"; })) << title_of(w);
  evaluate(view_of(w), "document.title = '\\u3000Później\\u00a0'; 'ok'");
  EXPECT_TRUE(spin_until([&] { return title_of(w) == "Później"; })) << title_of(w);
}

TEST_F(WindowNavigation, NewWindowsForTheAppOriginOnly) {
  NativeWindow w = open("nav-popups", server_.url("/"));
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_loaded(w, server_.url("/")));
  // Scripts here run without a click; the view lets them open windows as a
  // click would.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view_of(w)), TRUE);
  // A same-origin window.open must add exactly one window. Outside ones must add none.
  const int before = open_window_count();

  evaluate(view_of(w), "window.open('/popup'); 'ok'");
  // The popup's first request carries the cookie that "/" set, so the new window shares the cookie
  // store.
  ASSERT_TRUE(spin_until([&] { return server_.cookie_of("/popup").has_value(); }, 30s));
  // The new window's very first request is already signed in.
  EXPECT_NE(server_.cookie_of("/popup")->find("brantle_test=s1"), std::string::npos) << *server_.cookie_of("/popup");
  EXPECT_EQ(open_window_count(), before + 1);
  NativeWindow popup = nullptr;
  // Scans every toplevel for a visible window titled "Popup". The last match wins.
  ASSERT_TRUE(spin_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
      if (title_of(GTK_WIDGET(it->data)) == "Popup" && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
        popup = GTK_WIDGET(it->data);
      }
    }
    g_list_free(all);
    return popup != nullptr;
  }));
  // The label is attached to the widget as object data. find_window must resolve it back to this
  // same popup.
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(popup), "brantle-window-label"));
  ASSERT_TRUE(label);
  EXPECT_TRUE(std::string(label).starts_with("window-")) << label;
  EXPECT_EQ(find_window(label), popup);
  // Kept so that TearDown destroys the popup too.
  windows_.push_back(popup);

  const std::string outside[] = {"https://example.invalid/w", "https://example.invalid/t"};
  evaluate(view_of(w), fmt::format("window.open('{}'); 'ok'", outside[0]));
  ASSERT_TRUE(spin_until([&] { return opener_.opened.size() == 1; }, 30s));
  click_link(w, outside[1], "_blank");
  ASSERT_TRUE(spin_until([&] { return opener_.opened.size() == 2; }, 30s));
  // An extra second lets a late duplicate hand-off or a stray window show up before the counts are
  // checked.
  spin_for(1000ms);
  EXPECT_EQ(opener_.opened, std::vector<std::string>(std::begin(outside), std::end(outside)));
  EXPECT_EQ(open_window_count(), before + 1);
}

// The real opener: GIO's default program for https, which the session's
// mimeapps.list names: a script that writes down what it was given.
TEST_F(WindowNavigation, RealOpenerStartsTheDefaultProgram) {
  namespace fs = std::filesystem;
  // These come from the desktop environment. The recorder script, its desktop entry and
  // mimeapps.list are written into them, so GIO's default program for http, https and mailto is
  // the recorder.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(config && data) << "run inside tests/support/desktop-env";
  testing::TempDir dir;
  const fs::path log = dir / "opened.txt";
  const fs::path script = dir / "record-url";
  // The script appends its first argument and a newline to the log. The log path sits in single
  // quotes.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  // owner_all replaces the permissions and makes the script executable.
  fs::permissions(script, fs::perms::owner_all);
  // %u passes one URL as the script's first argument.
  fs::create_directories(fs::path(data) / "applications");
  std::ofstream(fs::path(data) / "applications/brantle-test-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n";
  std::ofstream(fs::path(config) / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=brantle-test-recorder.desktop\n"
         "x-scheme-handler/http=brantle-test-recorder.desktop\n"
         "x-scheme-handler/mailto=brantle-test-recorder.desktop\n";

  // Replaces the recording opener for this test. TearDown clears the pointer again.
  auto real = platform::make_gio_system_opener();
  set_window_opener(real.get());
  NativeWindow w = open("nav-real-opener", server_.url("/"));
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_loaded(w, server_.url("/")));
  // The file link is dropped, so the log should end up holding only the https line.
  click_link(w, "file:///etc/hostname");
  click_link(w, "https://example.invalid/from-the-page?q=1");
  // Waits for the first line, then a second more so a late extra line would still be caught.
  EXPECT_TRUE(spin_until([&] { return testing::read_text(log).find('\n') != std::string::npos; }, 30s));
  spin_for(1000ms);
  EXPECT_EQ(testing::read_text(log), "https://example.invalid/from-the-page?q=1\n");
  EXPECT_EQ(page_state(w), "1 " + server_.url("/"));
}

// show_main_window against a real local server started in this process.
class ShowMainWindow : public WindowNavigation {
 protected:
  // Runs the base SetUp first, then removes any "main" window left by an earlier test. It starts a
  // local server whose data lives under dir_, and points the window shell at a Shell that holds
  // its state and its start URL's origin. A failed start ends SetUp at the ASSERT.
  void SetUp() override {
    WindowNavigation::SetUp();
    if (NativeWindow old = find_window("main")) gtk_widget_destroy(old);
    runtime_ = std::make_unique<local::Runtime>(2);
    auto started = local::start_local_server(*runtime_, dir_ / "data",
                                             std::make_shared<platform::MemoryCredentialStore>());
    ASSERT_TRUE(started) << started.error();
    state_ = *started;
    // Made here, after the server has started, so TearDown can destroy it before the state and the
    // runtime.
    running_.emplace();
    running_->state.set(state_);
    running_->set_app_origin(*url_origin(local::start_url(*state_)));
    set_window_shell(&*running_);
  }
  void TearDown() override {
    // The quiet flag is cleared so it does not reach later tests. The base TearDown clears the
    // shell pointer before running_ is destroyed.
    if (NativeWindow main = find_window("main")) gtk_widget_destroy(main);
    ::unsetenv("BRANTLE_DESKTOP_QUIET");
    WindowNavigation::TearDown();
    // The state goes before the runtime: tasks still waiting on it (the sync
    // loop) are released into a live executor.
    running_.reset();
    state_.reset();
    runtime_.reset();
  }
  // Active means the window holds the toplevel focus.
  static bool has_focus(NativeWindow w) { return gtk_window_is_active(GTK_WINDOW(w)); }

  // Declared first, so the directory outlives the runtime and the state that use it.
  testing::TempDir dir_;
  std::unique_ptr<local::Runtime> runtime_;
  std::shared_ptr<local::AppState> state_;
  std::optional<Shell> running_;
};

TEST_F(ShowMainWindow, RecreatesAClosedMainWindowOnTheServersRoot) {
  ASSERT_FALSE(find_window("main"));
  show_main_window();
  NativeWindow main = find_window("main");
  ASSERT_TRUE(main);
  // The recreated window opens exactly the server's root on its own port.
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view_of(main))), fmt::format("http://127.0.0.1:{}/", state_->port));
  EXPECT_TRUE(spin_until([&] { return gtk_widget_get_mapped(main); }));
  EXPECT_TRUE(spin_until([&] { return has_focus(main); }, 10s));

  // Hidden (as the tray hides it): the same window comes back.
  gtk_widget_hide(main);
  // A hidden window is shown again, not replaced: find_window still gives the same widget.
  show_main_window();
  EXPECT_EQ(find_window("main"), main);
  EXPECT_TRUE(spin_until([&] { return gtk_widget_get_mapped(main); }));

  // Really closed, in quiet mode: re-created and shown without the focus.
  gtk_widget_destroy(main);
  ASSERT_FALSE(find_window("main"));
  ::setenv("BRANTLE_DESKTOP_QUIET", "1", 1);
  // Quiet mode must show the window without taking the focus. The one-second wait lets a late
  // focus grab show up.
  show_main_window();
  main = find_window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(spin_until([&] { return gtk_widget_get_mapped(main); }));
  spin_for(1000ms);
  EXPECT_FALSE(has_focus(main));
}

TEST_F(ShowMainWindow, DoesNothingWithoutALocalServer) {
  // With no state and no origin, show_main_window must open nothing. The fixed wait gives a window
  // time to appear.
  Shell failed;  // the start-failure case: no AppState, no origin
  set_window_shell(&failed);
  const int before = open_window_count();
  show_main_window();
  spin_for(200ms);
  EXPECT_FALSE(find_window("main"));
  EXPECT_EQ(open_window_count(), before);
}

}  // namespace
}  // namespace brantle::desktop
