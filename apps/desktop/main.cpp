// brantle: the desktop program. The same executable is the transcription
// worker when its first argument is --transcribe-meeting.
//
// The program itself holds only the single-instance guard: a second launch
// hands its arguments to the running instance and ends before GTK, WebKitGTK
// and ICU load. Every launch that goes on (the primary, an unguarded one, the
// worker) loads the rest from the shell library beside the executable.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/app/single_instance.h"
#include "apps/desktop/app_library.h"
#include "apps/desktop/worker/worker_flag.h"

namespace {

// The status of a desktop program that could not be built.
constexpr int kLoadFailed = 101;
// A worker that cannot run ends as one whose transcription failed.
constexpr int kWorkerFailed = 1;

}  // namespace

int main(int argc, char** argv) {
  brantle::desktop::ProcessGuard guard;
  // The worker is no launch of the application: it never meets the guard.
  const bool worker = argc >= 2 && std::string_view(argv[1]) == brantle::worker::kWorkerFlag;
  if (!worker) guard = brantle::desktop::claim_process_guard(std::vector<std::string>(argv, argv + argc));
  auto entry = brantle::load_app_symbol(BRANTLE_APP_LIBRARY, brantle::kAppEntrySymbol);
  if (!entry) {
    // One line either way: the worker's parent keeps it as the failure.
    std::fprintf(stderr, "error while running the Brantle app: %s\n", entry.error().c_str());
    return worker ? kWorkerFailed : kLoadFailed;
  }
  return reinterpret_cast<brantle::AppEntry>(*entry)(argc, argv, &guard);
}
