// brantle-headless: the local server without the desktop shell, for tests
// and for trying the API in a browser. Prints the start address (which
// carries the session token) on standard output only, then serves until
// SIGINT or SIGTERM.
//
//   brantle-headless [--test-ca-file FILE] [<data folder>]
//
// --test-ca-file is for tests only: every workspace-server request of the
// process verifies the server against that CA file instead of the system
// store (verification stays on).

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "apps/desktop/local/env.h"
#include "apps/desktop/local/local_server.h"
#include "apps/desktop/platform/pulse_audio_capture.h"
#include "apps/desktop/platform/secret_service_credentials.h"
#include "brantle-core/client/server_client.h"

int main(int argc, char** argv) {
  using namespace brantle::local;

  std::filesystem::path data_dir;
  int arg = 1;
  if (arg + 1 < argc && std::string(argv[arg]) == "--test-ca-file") {
    brantle::client::set_test_trust_anchor(argv[arg + 1]);
    arg += 2;
  }
  if (argc > arg) {
    data_dir = argv[arg];
  } else if (auto env = env_var("BRANTLE_DESKTOP_DATA"); env && !env->empty()) {
    data_dir = *env;
  } else {
    std::fprintf(stderr, "usage: brantle-headless <data folder> (or set BRANTLE_DESKTOP_DATA)\n");
    return 2;
  }

  // Block the stop signals before any thread starts, so that only the
  // sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  int status = 0;
  {
    Runtime runtime;
    AudioState audio;
    audio.capture = brantle::platform::make_pulse_audio_capture();
    auto started = run_local_server(runtime, data_dir,
                                    std::make_shared<brantle::platform::SecretServiceCredentialStore>(),
                                    std::move(audio));
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      return 1;
    }
    std::string line = start_url(**started) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    started->reset();

    int sig = 0;
    sigwait(&stop, &sig);
  }
  return status;
}
