// brantle-headless: the local server without the desktop shell, for tests
// and for trying the API in a browser. Prints the start address (which
// carries the session token) on standard output only, then serves until
// SIGINT or SIGTERM.
//
//   brantle-headless [--test-ca-file FILE] [--model-catalog FILE] [--update-pubkey FILE] [<data folder>]
//   brantle-headless [--test-ca-file FILE] [--update-pubkey FILE] --desktop [ARGS...]
//
// --desktop runs desktop mode exactly as the brantle program does (window,
// data folder, ARGS such as --hidden) and also prints the start address, for
// tests that need the session key of a desktop run. Desktop mode comes from
// the shell library beside the tool (apps/desktop/app_library.h), loaded only
// then.
//
//   brantle-headless --transcribe-meeting ...   (worker mode, as the desktop
//                                               program: apps/desktop/entry.h)
//
// --test-ca-file is for tests only: every workspace-server request and model
// download of the process verifies the server against that CA file instead
// of the system store (verification stays on).
// --model-catalog is for tests only: a JSON file that replaces the speech
// models' base address, revision, sizes, digests and read time-out
// (load_model_catalog).
// --update-pubkey is for tests only: a minisign public-key file that
// replaces the built-in update key for this process. The desktop program
// itself has no way to change its key.

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "apps/desktop/app_library.h"
#include "apps/desktop/entry.h"
#include "apps/desktop/local/env.h"
#include "apps/desktop/local/local_server.h"
#include "apps/desktop/local/transcription/models.h"
#include "apps/desktop/platform/pulse_audio_capture.h"
#include "apps/desktop/platform/pulse_microphone_usage.h"
#include "apps/desktop/platform/secret_service_credentials.h"
#include "brantle-core/client/server_client.h"

namespace {

// The status of a desktop program that could not be built.
constexpr int kLoadFailed = 101;

// Desktop mode lives in the shell library, loaded only here: the server
// alone never maps GTK, WebKitGTK or GStreamer.
int desktop_mode(int argc, char** argv) {
  auto entry = brantle::load_app_symbol(BRANTLE_APP_LIBRARY, brantle::kHeadlessDesktopSymbol);
  if (!entry) {
    std::fprintf(stderr, "error while running the Brantle app: %s\n", entry.error().c_str());
    return kLoadFailed;
  }
  return reinterpret_cast<brantle::HeadlessDesktopEntry>(*entry)(argc, argv);
}

int headless_mode(int argc, char** argv) {
  using namespace brantle::local;

  std::filesystem::path data_dir;
  int arg = 1;
  std::shared_ptr<const ModelCatalog> catalog;
  while (arg < argc) {
    std::string option = argv[arg];
    if (option == "--desktop") return desktop_mode(argc, argv);
    if (arg + 1 >= argc) break;
    if (option == "--update-pubkey") {
      // Only desktop mode offers updates; the library applies the key there.
    } else if (option == "--test-ca-file") {
      brantle::client::set_test_trust_anchor(argv[arg + 1]);
    } else if (option == "--model-catalog") {
      auto loaded = load_model_catalog(argv[arg + 1]);
      if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().c_str());
        return 2;
      }
      catalog = std::make_shared<const ModelCatalog>(std::move(*loaded));
    } else {
      break;
    }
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
    audio.microphone_usage = brantle::platform::make_pulse_microphone_usage();
    auto started = run_local_server(runtime, data_dir,
                                    std::make_shared<brantle::platform::SecretServiceCredentialStore>(), catalog,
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

}  // namespace

int main(int argc, char** argv) { return brantle::process_entry(argc, argv, headless_mode); }
