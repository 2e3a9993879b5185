// brantle: the desktop program. The same executable is the transcription
// worker when its first argument is --transcribe-meeting.
//
// The program itself holds only the single-instance guard: a second launch
// hands its arguments to the running instance and ends before GTK, WebKitGTK
// and ICU load. Every launch that goes on (the primary, an unguarded one, the
// worker) loads the rest from the shell library beside the executable.

#include <dlfcn.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "apps/desktop/app/single_instance.h"
#include "apps/desktop/app_library.h"
#include "apps/desktop/worker/worker_flag.h"

namespace {

// The status of a program that could not be built (as desktop mode's).
constexpr int kLoadFailed = 101;

// The library is found only beside the real executable: never through the
// environment, the working folder or a link's own folder.
std::expected<brantle::AppEntry, std::string> load_app() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.is_absolute()) return std::unexpected("cannot find the program's own folder: " + ec.message());
  const std::filesystem::path library = self.parent_path() / brantle::kAppLibraryName;
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected("cannot load " + library.string() + ": " + (why ? why : "unknown error"));
  }
  void* entry = ::dlsym(handle, brantle::kAppEntrySymbol);
  if (!entry) {
    return std::unexpected(library.string() + " has no entry point " + brantle::kAppEntrySymbol);
  }
  return reinterpret_cast<brantle::AppEntry>(entry);
}

}  // namespace

int main(int argc, char** argv) {
  brantle::desktop::ProcessGuard guard;
  // The worker is no launch of the application: it never meets the guard.
  const bool worker = argc >= 2 && std::string_view(argv[1]) == brantle::worker::kWorkerFlag;
  if (!worker) guard = brantle::desktop::claim_process_guard(std::vector<std::string>(argv, argv + argc));
  auto entry = load_app();
  if (!entry) {
    std::fprintf(stderr, "error while starting the Brantle app: %s\n", entry.error().c_str());
    return kLoadFailed;
  }
  return (*entry)(argc, argv, &guard);
}
