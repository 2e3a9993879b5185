// The start-failure page as the shell serves it, in a real WebKit web view:
// texts, language, the error parameter as plain text, the policy in force
// and no script message handler.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "apps/desktop/app/config.h"
#include "apps/desktop/app/window.h"
#include "desktop_gui/process.h"
#include "desktop_gui/web_view.h"
#include "support/temp_dir.h"

namespace brantle::desktop {
namespace {

using namespace std::chrono_literals;

// What the page shows, as one JSON object.
const char* kProbe = R"JS(JSON.stringify({
  lang: document.documentElement.lang,
  title: document.querySelector('[data-t=failedTitle]').textContent,
  text: document.querySelector('[data-t=failedText]').textContent,
  summary: document.querySelector('summary').textContent,
  open: document.querySelector('details').open,
  detail: document.getElementById('detail').textContent,
  detailElements: document.getElementById('detail').childElementCount,
  detailLines: document.getElementById('detail').innerText.split('\n').length,
  handlers: window.webkit === undefined ? 0 : Object.keys(window.webkit.messageHandlers || {}).length,
  evalBlocked: (function () { try { eval('1'); return false; } catch (e) { return true; } })(),
  bg: getComputedStyle(document.body).backgroundColor
}))JS";

class StartFailurePage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run inside tests/support/desktop-env";
    static AppContext context = generate_context();
    register_shell_content(context);
  }
  static void TearDownTestSuite() {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    window_ = nullptr;
  }

  // Loads the page with `query` and reads what it shows. One window serves
  // every case: a web process start is the slow part.
  nlohmann::json show(const std::string& query) {
    const WindowAddress address = WindowAddress::built_in("index.html" + query);
    const int before = loads_;
    if (!window_) {
      auto window = open_window("main", address, true);
      EXPECT_TRUE(window);
      if (!window) return {};
      window_ = *window;
      g_signal_connect(view_of(window_), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) ++loads_;
                       }),
                       nullptr);
    } else {
      webkit_web_view_load_uri(view_of(window_), address.uri().c_str());
    }
    WebKitWebView* view = view_of(window_);
    EXPECT_TRUE(spin_until([&] { return loads_ > before; }));
    // The script runs at the end of the body; wait for its texts.
    std::optional<std::string> probe;
    spin_until([&] {
      probe = evaluate(view, kProbe);
      return probe && nlohmann::json::parse(*probe)["title"] != "";
    });
    return probe ? nlohmann::json::parse(*probe) : nlohmann::json{};
  }

  static inline NativeWindow window_ = nullptr;
  static inline int loads_ = 0;
};

TEST_F(StartFailurePage, ShowsTheErrorAsPlainText) {
  // The language the web view reports follows LANGUAGE; this run is English
  // unless the suite asks for another.
  const char* expect_lang = std::getenv("BRANTLE_EXPECT_LANG");
  const bool polish = expect_lang && std::string(expect_lang) == "pl";
  struct Case {
    const char* query;
    const char* detail;
    int lines;
  };
  const Case cases[] = {
      {"?error=Unable+to+create+%2Fx%3A+Not+a+directory", "Unable to create /x: Not a directory", 1},
      {"?error=%3Cb%3Ex%3C%2Fb%3E", "<b>x</b>", 1},
      {"?error=one%0Atwo", "one\ntwo", 2},
      {"?error=a+b%2Bc", "a b+c", 1},
      {"?error=", "", 1},
      {"", "", 1},
      {"?other=1", "", 1},
      {"?error=first&error=second", "first", 1},
      {"?error=100%25+%ZZ+%", "100% %ZZ %", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    nlohmann::json page = show(c.query);
    ASSERT_TRUE(page.is_object());
    EXPECT_EQ(page["lang"], polish ? "pl" : "en");
    EXPECT_EQ(page["title"], polish ? "Nie udało się uruchomić Brantle" : "Brantle could not start");
    EXPECT_EQ(page["summary"], polish ? "Szczegóły" : "Details");
    EXPECT_EQ(page["text"], polish ? "Nie udało się otworzyć przestrzeni zapisanej na tym komputerze. Twoje strony "
                                     "nie zginęły; zamknij Brantle i otwórz je ponownie."
                                   : "The workspace on this computer could not be opened. Your pages are not lost; "
                                     "close Brantle, then open it again.");
    EXPECT_EQ(page["open"], true);
    EXPECT_EQ(page["detail"], c.detail);
    EXPECT_EQ(page["detailElements"], 0);
    if (*c.detail) {
      EXPECT_EQ(page["detailLines"], c.lines);
    }
    EXPECT_EQ(page["handlers"], 0);
    // The policy header reached the page: no eval without 'unsafe-eval'.
    EXPECT_EQ(page["evalBlocked"], true);
    EXPECT_EQ(page["bg"], "rgb(255, 255, 255)");  // the light scheme by default
  }
}

// The same page with LANGUAGE=pl, in a run of its own, since the web
// process takes its languages when it starts.
TEST(StartFailurePageLanguage, PolishFollowsLanguage) {
  if (std::getenv("BRANTLE_EXPECT_LANG")) GTEST_SKIP() << "inside the Polish run";
  testing::TempDir dir;
  testing::Child run({"/proc/self/exe", "--gtest_filter=StartFailurePage.*"},
                     {{"LANGUAGE", "pl"}, {"BRANTLE_EXPECT_LANG", "pl"}}, dir / "out", dir / "err");
  auto status = run.wait_exit(std::chrono::seconds(120));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << run.out() << run.err();
  EXPECT_NE(run.out().find("[  PASSED  ] 1 test"), std::string::npos) << run.out();
}

}  // namespace
}  // namespace brantle::desktop
