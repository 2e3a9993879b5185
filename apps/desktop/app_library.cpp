// The entry points of the shell library.

#include "apps/desktop/app_library.h"

#include <cstdio>
#include <string>

#include "apps/desktop/app/desktop.h"
#include "apps/desktop/entry.h"
#include "apps/desktop/platform/updater.h"
#include "brantle-core/client/server_client.h"

extern "C" __attribute__((visibility("default"))) int brantle_app_main_1(
    int argc, char** argv, const brantle::desktop::ProcessGuard* guard) {
  brantle::desktop::RunOptions options;
  if (guard) options.guard = *guard;
  return brantle::process_entry(argc, argv, [&](int desktop_argc, char** desktop_argv) -> int {
    brantle::desktop::run(desktop_argc, desktop_argv, options);
  });
}

// brantle-headless [--test-ca-file FILE] [--update-pubkey FILE] [--model-catalog FILE] --desktop [ARGS...]
// The tool has read the options already; the ones desktop mode uses are
// applied here, in the library whose code runs them.
extern "C" __attribute__((visibility("default"))) int brantle_headless_desktop_1(int argc, char** argv) {
  int arg = 1;
  while (arg < argc && std::string(argv[arg]) != "--desktop") {
    const std::string option = argv[arg];
    if (arg + 1 >= argc) return 2;
    if (option == "--update-pubkey") {
      if (auto set = brantle::platform::set_test_update_pubkey(argv[arg + 1]); !set) {
        std::fprintf(stderr, "%s\n", set.error().c_str());
        return 2;
      }
    } else if (option == "--test-ca-file") {
      brantle::client::set_test_trust_anchor(argv[arg + 1]);
    }
    arg += 2;
  }
  if (arg >= argc) return 2;
  // Desktop mode sees the program name and the arguments after the flag.
  argv[arg] = argv[0];
  brantle::desktop::RunOptions options;
  options.print_start_address = true;
  brantle::desktop::run(argc - arg, argv + arg, options);
}
