// brantle: the desktop program. The same executable is the transcription
// worker when its first argument is --transcribe-meeting.
#include "apps/desktop/app/desktop.h"
#include "apps/desktop/entry.h"

int main(int argc, char** argv) {
  return brantle::process_entry(argc, argv, [](int desktop_argc, char** desktop_argv) -> int {
    brantle::desktop::run(desktop_argc, desktop_argv);
  });
}
