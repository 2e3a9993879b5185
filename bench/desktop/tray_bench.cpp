// Tray benchmark (not a test; run inside tests/support/desktop-env):
//   tests/support/desktop-env build/bench_desktop_tray [CALLS]
// The time a worker thread waits in SystemShell::set_recording for the GTK
// main loop to relabel the tray, with the loop otherwise idle: p50, p99 and
// worst of CALLS (2000) calls.

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "apps/desktop/app/main_loop.h"
#include "apps/desktop/app/shell.h"
#include "apps/desktop/app/system_shell.h"
#include "apps/desktop/app/tray.h"

using namespace brantle::desktop;
using Steady = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run inside tests/support/desktop-env\n");
    return 1;
  }
  adopt_main_thread();
  Shell shell;
  AppContext context{};
  if (auto built = build_tray(shell, context); !built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  SystemShell bridge(shell);
  std::vector<double> waits;
  waits.reserve(calls);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < calls; ++i) {
      auto t0 = Steady::now();
      bridge.set_recording(i % 2 == 0);
      waits.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
      // A recorder calls it now and then, not in a burst.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  worker.join();
  std::sort(waits.begin(), waits.end());
  auto at = [&](double q) { return waits[std::min(waits.size() - 1, static_cast<std::size_t>(q * waits.size()))]; };
  std::printf("set_recording from a worker thread, idle main loop: p50 %.3f ms, p99 %.3f ms, worst %.3f ms (%d calls)\n",
              at(0.5), at(0.99), waits.back(), calls);
  std::printf("record item now \"%s\", title \"%s\"\n", tray_record_label().c_str(), tray_title().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}
