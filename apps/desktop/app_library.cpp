// The entry point of the shell library.

#include "apps/desktop/app_library.h"

#include "apps/desktop/app/desktop.h"
#include "apps/desktop/entry.h"

extern "C" __attribute__((visibility("default"))) int brantle_app_main_1(
    int argc, char** argv, const brantle::desktop::ProcessGuard* guard) {
  brantle::desktop::RunOptions options;
  if (guard) options.guard = *guard;
  return brantle::process_entry(argc, argv, [&](int desktop_argc, char** desktop_argv) -> int {
    brantle::desktop::run(desktop_argc, desktop_argv, options);
  });
}
