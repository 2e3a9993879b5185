#include "apps/desktop/app/desktop.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "apps/desktop/app/config.h"
#include "apps/desktop/app/data_folder.h"
#include "apps/desktop/app/deep_links.h"
#include "apps/desktop/app/link_registration.h"
#include "apps/desktop/app/navigation.h"
#include "apps/desktop/app/shell.h"
#include "apps/desktop/app/single_instance.h"
#include "apps/desktop/app/system_shell.h"
#include "apps/desktop/app/main_loop.h"
#include "apps/desktop/app/tray.h"
#include "apps/desktop/app/window.h"
#include "apps/desktop/app/window_state.h"
#include "apps/desktop/local/env.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/local_server.h"
#include "apps/desktop/platform/gio_system_opener.h"
#include "apps/desktop/platform/pulse_audio_capture.h"
#include "apps/desktop/platform/pulse_microphone_usage.h"
#include "apps/desktop/platform/secret_service_credentials.h"
#include "apps/desktop/platform/updater.h"

namespace brantle::desktop {
namespace {

constexpr int kBuildFailed = 101;
constexpr std::size_t kConfigStack = 8 * 1024 * 1024;

using Outcome = std::expected<void, std::string>;

// One desktop service, initialised in list order when the application is
// built.
struct Service {
  const char* name;
  std::function<Outcome()> init;
};

std::vector<Service> register_services(const std::vector<std::string>& args) {
  std::vector<Service> services;
  // Each service prepares here only what must exist before setup runs; the
  // work itself happens in setup, the handlers and the shell bridge.
  // Single instance: run() already handed a second launch over; here the
  // primary starts listening for the next ones.
  services.push_back({"single-instance", [] {
                        accept_second_launches(
                            [](const LaunchMessage& launch) { on_second_instance(launch.args, launch.cwd); });
                        return Outcome{};
                      }});
  // Deep links: the "brantle" scheme; learns the links this launch carries.
  services.push_back({"deep-link", [args] {
                        deep_link_service().set_launch_args(args);
                        return Outcome{};
                      }});
  // Updater: the configured endpoint and key must be usable; the checks
  // themselves run from the local server (SystemShell::check_update).
  services.push_back({"updater", [] { return platform::check_updater_settings(); }});
  // Start at login (launch argument "--hidden"): the entry is written when
  // the user turns it on (SystemShell::set_autostart); nothing to prepare.
  services.push_back({"autostart", [] { return Outcome{}; }});
  // Global shortcut: key grabs are made on this (the main) thread; setup
  // registers the quick-note keys.
  services.push_back({"global-shortcut", [] {
                        adopt_main_thread();
                        return Outcome{};
                      }});
  // Window state is left out in quiet mode, so test runs never read or
  // write a remembered place. Without a configuration folder nothing is
  // remembered either.
  if (!local::quiet_mode()) {
    services.push_back({"window-state", [] {
                          if (auto config = identifier_folders().config) {
                            install_window_state(std::make_unique<WindowStateFile>(*config / kWindowStateFile));
                          }
                          return Outcome{};
                        }});
  }
  // Opener: outside addresses go to the user's own programs.
  services.push_back({"opener", [] {
                        static std::unique_ptr<platform::SystemOpener> opener = platform::make_gio_system_opener();
                        set_window_opener(opener.get());
                        return Outcome{};
                      }});
  // Notifications: the notification service is reached at the first one.
  services.push_back({"notifications", [] { return Outcome{}; }});
  return services;
}

// Builds the configuration on a thread with an 8 MiB stack, joined at once.
std::expected<AppContext, std::string> build_context() {
  struct Job {
    std::optional<AppContext> context;
  } job;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(std::string("cannot prepare the configuration thread"));
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  int started = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        static_cast<Job*>(arg)->context = generate_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0) return std::unexpected(fmt::format("cannot start the configuration thread: {}", std::strerror(started)));
  pthread_join(thread, nullptr);
  if (!job.context) return std::unexpected(std::string("the configuration could not be built"));
  return std::move(*job.context);
}

struct App {
  AppContext context;
  Shell shell;
  local::Runtime runtime;
  std::vector<std::string> args;
  RunOptions options;
};

// The setup step: data folder, local server, main window (or the
// start-failure page).
Outcome setup(App& app) {
  set_window_shell(&app.shell);
  auto folders = identifier_folders();
  if (!local::env_var_os("BRANTLE_DESKTOP_DATA")) {
    migrate_data_folder(folders, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  }
  // Copies that no package installed register the link scheme themselves;
  // failures only mean links do not reach this copy.
  if (std::getenv("APPIMAGE") || local::env_var("BRANTLE_DESKTOP_REGISTER_LINKS") == "1") {
    if (auto exe = link_executable()) {
      for (const auto& scheme : deep_link_service().schemes()) {
        if (!register_link_scheme(scheme, *exe)) break;
      }
    }
  }
  deep_link_service().listen([&shell = app.shell](std::string_view payload) { on_deep_link_event(shell, payload); });
  auto choice = choose_data_folder(folders);
  if (!choice) return std::unexpected(std::string("the application data folder cannot be found"));

  local::AudioState audio;
  audio.capture = platform::make_pulse_audio_capture();
  audio.microphone_usage = platform::make_pulse_microphone_usage();
  auto started = local::run_local_server(app.runtime, choice->folder,
                                         std::make_shared<platform::SecretServiceCredentialStore>(), nullptr,
                                         std::move(audio));
  if (!started) {
    auto opened = open_window("main", WindowAddress::built_in("index.html?error=" + form_urlencode(started.error())),
                              true);
    if (!opened) return std::unexpected(opened.error());
    // No AppState, no bridge, no origin: the page only shows the reason.
    return {};
  }
  std::shared_ptr<local::AppState> state = *started;
  app.shell.state.set(state);
  // The bridge goes in before the quick-note keys, which it registers.
  state->shell.set(std::make_shared<SystemShell>(app.shell));
  local::apply_quick_note_shortcut(*state);
  std::string url = local::start_url(*state);
  auto origin = url_origin(url);
  if (!origin) return std::unexpected(fmt::format("the start address cannot be parsed: {}", url));
  app.shell.set_app_origin(*origin);
  // A link this launch carried: its route becomes the start address's
  // fragment (New makes its page now), and the window shows even under
  // --hidden.
  bool link_action = false;
  if (auto links = deep_link_service().current()) {
    if (auto action = deep_link_action(*links)) {
      link_action = true;
      if (auto route = deep_link_route(app.shell, *action)) url += "#" + *route;
    }
  }
  if (app.options.print_start_address) {
    std::fputs((url + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  bool hidden = false;
  for (const auto& arg : app.args) hidden = hidden || (arg == "--hidden" && !link_action);
  auto opened = open_window("main", WindowAddress::url(url), !hidden);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

[[noreturn]] void fail(const std::string& error) {
  std::fprintf(stderr, "error while running the Brantle app: %s\n", error.c_str());
  end_process(kBuildFailed);
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void run(int argc, char** argv, const RunOptions& options) {
  std::vector<std::string> args(argv, argv + argc);
  // Before anything else: a second launch hands its arguments over and ends
  // here, before the configuration, the display or the data folder (the
  // brantle program has done so already, before it loaded this code).
  keep_process_guard(options.guard, args);
  auto services = register_services(args);
  auto context = build_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    end_process(kBuildFailed);
  }

  // Building the application: GTK opens the display first. Only the
  // program name goes to GTK, so our own arguments are never taken for its.
  int gtk_argc = 1;
  char* gtk_args[] = {argc > 0 ? argv[0] : const_cast<char*>("brantle"), nullptr};
  char** gtk_argv = gtk_args;
  GError* error = nullptr;
  if (!gtk_init_with_args(&gtk_argc, &gtk_argv, nullptr, nullptr, nullptr, &error)) {
    std::string reason = error && error->message ? error->message : "cannot open the display";
    if (error) g_error_free(error);
    fail(reason);
  }

  auto app = std::make_unique<App>();
  app->context = std::move(*context);
  app->options = options;
  for (int i = 0; i < argc; ++i) app->args.emplace_back(argv[i]);

  for (auto& service : services) {
    if (auto ok = service.init(); !ok) fail(fmt::format("{}: {}", service.name, ok.error()));
  }
  set_default_window_icon(app->context);
  register_shell_content(app->context);
  // The window still opens only once the local server runs; its web view
  // starts the engine's processes meanwhile.
  prewarm_web_view();
  if (auto ok = setup(*app); !ok) fail(ok.error());
  // Setup's last step, also after a failed start of the local server.
  if (auto ok = build_tray(app->shell, app->context); !ok) fail(ok.error());

  gtk_main();
  // Nothing is saved or stopped here: every write is already committed.
  // The runtime and the web views go down with the process.
  end_process(0);
}

}  // namespace brantle::desktop
