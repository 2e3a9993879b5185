// Windows benchmark (not a test; run inside tests/support/desktop-env):
//   tests/support/desktop-env build/bench_desktop_windows [ROUNDS] [EXTRA]
// - show_main_window re-creating a closed main window: the time to the
//   page's load being committed, finished, and to the web view's first
//   draw after that (the first paint), median and worst of ROUNDS (10);
// - the memory EXTRA (5) more windows of the local server add, opened by the
//   page (related views sharing the web process): PSS of this process and
//   its web and network processes, before and after, per window.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apps/desktop/app/navigation.h"
#include "apps/desktop/app/shell.h"
#include "apps/desktop/app/window.h"
#include "apps/desktop/local/local_server.h"
#include "apps/desktop/platform/memory_credential_store.h"
#include "support/temp_dir.h"

using namespace brantle;
using namespace brantle::desktop;
using Steady = std::chrono::steady_clock;

namespace {

template <typename F>
bool spin_until(F done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto until = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

WebKitWebView* view_of(NativeWindow w) { return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))); }

long pss_kb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> kb;
      return kb;
    }
  }
  return 0;
}

int child_count() {
  std::ifstream children(fmt::format("/proc/{}/task/{}/children", getpid(), getpid()));
  int n = 0;
  pid_t child;
  while (children >> child) ++n;
  return n;
}

// This process and its children (the web and network processes).
long total_pss_kb() {
  long total = pss_kb(getpid());
  std::ifstream children(fmt::format("/proc/{}/task/{}/children", getpid(), getpid()));
  pid_t child;
  while (children >> child) total += pss_kb(child);
  return total;
}

struct Marks {
  Steady::time_point committed{}, finished{}, painted{};
};

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int extra = argc > 2 ? std::atoi(argv[2]) : 5;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run inside tests/support/desktop-env\n");
    return 1;
  }
  static AppContext context = generate_context();
  register_shell_content(context);
  testing::TempDir dir;
  local::Runtime runtime(2);
  auto started = local::start_local_server(runtime, dir / "data", std::make_shared<platform::MemoryCredentialStore>());
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  Shell shell;
  shell.state.set(*started);
  shell.set_app_origin(*url_origin(local::start_url(**started)));
  set_window_shell(&shell);

  // Sign in once, as the setup step does, and keep one other window so that
  // closing main does not end anything.
  auto keeper = open_window("keeper", WindowAddress::url(local::start_url(**started)), true);
  if (!keeper) return 1;
  spin_until([&] { return !webkit_web_view_is_loading(view_of(*keeper)); });

  std::vector<double> committed, finished, painted;
  for (int i = 0; i < rounds; ++i) {
    if (NativeWindow old = find_window("main")) gtk_widget_destroy(old);
    spin_until([] { return find_window("main") == nullptr; });
    Marks marks;
    const auto t0 = Steady::now();
    show_main_window();
    NativeWindow main = find_window("main");
    WebKitWebView* view = view_of(main);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                       auto* m = static_cast<Marks*>(data);
                       if (e == WEBKIT_LOAD_COMMITTED) m->committed = Steady::now();
                       if (e == WEBKIT_LOAD_FINISHED) m->finished = Steady::now();
                     }),
                     &marks);
    g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                             auto* m = static_cast<Marks*>(data);
                             if (m->committed != Steady::time_point{} && m->painted == Steady::time_point{}) {
                               m->painted = Steady::now();
                             }
                             return FALSE;
                           }),
                           &marks);
    if (!spin_until([&] { return marks.finished != Steady::time_point{} && marks.painted != Steady::time_point{}; })) {
      std::fprintf(stderr, "round %d: no paint\n", i);
      return 1;
    }
    g_signal_handlers_disconnect_by_data(view, &marks);
    committed.push_back(ms(marks.committed - t0));
    finished.push_back(ms(marks.finished - t0));
    painted.push_back(ms(marks.painted - t0));
  }
  auto report = [](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("show_main_window to %-15s median %7.1f ms, worst %7.1f ms (%zu rounds)\n", what, v[v.size() / 2],
                v.back(), v.size());
  };
  report("load committed:", committed);
  report("load finished:", finished);
  report("first paint:", painted);

  // Memory of extra windows, opened by the page as a user would.
  NativeWindow main = find_window("main");
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view_of(main)), TRUE);
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long before = total_pss_kb();
  const int processes_before = child_count();
  const int windows_before = open_window_count();
  for (int i = 0; i < extra; ++i) {
    webkit_web_view_evaluate_javascript(view_of(main), "window.open('/'); 0", -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  spin_until([&] { return open_window_count() == windows_before + extra; });
  // Let every page load and settle.
  auto settle = Steady::now() + std::chrono::seconds(5);
  spin_until([&] { return Steady::now() > settle; });
  const long after = total_pss_kb();
  std::printf("%d extra windows: PSS %ld KB -> %ld KB, %.1f MB per window; child processes %d -> %d\n", extra,
              before, after, (after - before) / 1024.0 / extra, processes_before, child_count());
  std::fflush(stdout);
  std::_Exit(0);  // the web views go down with the process
}
