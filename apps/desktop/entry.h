#pragma once
// The process entry's choice of mode: worker mode exactly when the first
// argument is "--transcribe-meeting" (whatever follows; it checks the rest
// itself), desktop mode in every other case, also when the flag stands
// later on the command line.

#include <functional>

#include "apps/desktop/worker/worker.h"

namespace brantle {

// Runs the chosen mode and returns the process's exit status. `desktop_mode`
// gets the full argc/argv. `factory` and `io` are for tests.
int process_entry(int argc, char** argv, const std::function<int(int, char**)>& desktop_mode,
                  const worker::RecognizerFactory& factory = worker::default_recognizer_factory(),
                  worker::WorkerIo io = {});

}  // namespace brantle
