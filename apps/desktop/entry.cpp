// The process entry's choice of mode.

#include "apps/desktop/entry.h"

#include <signal.h>

#include <string>
#include <vector>

namespace brantle {

int process_entry(int argc, char** argv, const std::function<int(int, char**)>& desktop_mode,
                  const worker::RecognizerFactory& factory, worker::WorkerIo io) {
  if (argc >= 2 && std::string_view(argv[1]) == worker::kWorkerFlag) {
    // The parent may close its end of the progress pipe; the worker still
    // saves the transcript, so a write to it must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 2, argv + argc);
    return worker::run_worker_mode(args, factory, io);
  }
  return desktop_mode(argc, argv);
}

}  // namespace brantle
