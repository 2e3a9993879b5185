#pragma once
// Desktop mode: builds the desktop application (services, configuration,
// setup step, main window) and runs the GTK event loop on the calling
// (main) thread until the application ends.

#include <string>
#include <string_view>

#include "apps/desktop/app/single_instance.h"

namespace brantle::desktop {

struct RunOptions {
  // The headless test tool prints the start address on standard output;
  // the desktop program never does (it carries the session key).
  bool print_start_address = false;
  // The single-instance guard as the program's entry left it; unclaimed:
  // desktop mode claims it first.
  ProcessGuard guard;
};

// Runs desktop mode with the process's arguments (program name first) and
// ends the process from inside: status 0 when the last window was closed,
// 101 when the application could not be built (the reason is on standard
// error). Nothing is torn down on the way out; every write is committed.
[[noreturn]] void run(int argc, char** argv, const RunOptions& options = {});

// A form-urlencoded value over the text's UTF-8 bytes: A-Z a-z 0-9 and
// "*-._" stay, a space becomes "+", every other byte "%XX" (upper case).
std::string form_urlencode(std::string_view text);

}  // namespace brantle::desktop
