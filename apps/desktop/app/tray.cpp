#include "apps/desktop/app/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "apps/desktop/app/deep_link_actions.h"
#include "apps/desktop/app/shell.h"
#include "apps/desktop/local/desktop/notices.h"
#include "apps/desktop/local/env.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/meetings/recorder.h"
#include "apps/desktop/local/http/runtime.h"
#include "brantle-core/common/atomic_file.h"
#include "brantle-core/common/uuid.h"

namespace brantle::desktop {
namespace {

// Set once, when the tray is built; only the main thread touches them.
AppIndicator* g_indicator = nullptr;
GtkWidget* g_record_item = nullptr;
const Shell* g_tray_shell = nullptr;
// What a new indicator needs when the first one is replaced (below).
GtkWidget* g_menu = nullptr;
GtkWidget* g_show_item = nullptr;
std::optional<std::filesystem::path> g_icon_dir;
const char* g_title = nullptr;

// How long an indicator may stay unregistered while the tray host is on
// the bus before it is replaced, and how often that is tried.
constexpr guint kRegisterCheckSeconds = 3;
constexpr int kMaxReplacements = 5;
constexpr const char* kTrayHostName = "org.kde.StatusNotifierWatcher";

constexpr const char* kIdKey = "brantle-menu-id";

void on_item_activate(GtkMenuItem* item, gpointer) {
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (id && g_tray_shell) on_menu_event(*g_tray_shell, id);
}

// The application's icon for the indicator, which takes icons by name from
// a folder: the largest built-in image no bigger than 64 px, written to the
// user's runtime folder. None when it cannot be written.
std::optional<std::filesystem::path> write_tray_icon(const AppContext& context) {
  const IconImage* chosen = nullptr;
  for (const auto& image : context.icons) {
    if (image.size <= 64 && (!chosen || image.size > chosen->size)) chosen = &image;
  }
  if (!chosen && !context.icons.empty()) chosen = &context.icons.front();
  if (!chosen) return std::nullopt;
  std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "io.harvo.desktop";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  std::string_view bytes(reinterpret_cast<const char*>(chosen->png.data()), chosen->png.size());
  if (!write_file_atomic(dir / "brantle-tray.png", bytes)) return std::nullopt;
  return dir;
}

void quit_now() {
  // Nothing of ours runs before the end: every write is already committed,
  // and a running recording stays readable as it is.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

void record_in_background(const std::shared_ptr<local::AppState>& state) {
  // The toggle may wait for a recording to finish; the menu never does.
  try {
    std::thread([state] { local::toggle_recording(*state); }).detach();
  } catch (const std::system_error& e) {
    local::notify(*state, "Unable to record the meeting", e.code().message());
  }
}

AppIndicator* make_indicator() {
  AppIndicator* indicator =
      g_icon_dir ? app_indicator_new_with_path("brantle", "brantle-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                               g_icon_dir->c_str())
                 : app_indicator_new("brantle", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return nullptr;
  app_indicator_set_title(indicator, g_title);
  app_indicator_set_menu(indicator, GTK_MENU(g_menu));
  // Indicator hosts open the menu on a left click and report no clicks of
  // their own; a middle click (secondary activation) shows the window.
  app_indicator_set_secondary_activate_target(indicator, g_show_item);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return indicator;
}

// The indicator library gets the session bus and watches for the tray host
// at the same time; when the host's appearance is delivered before the bus
// (a busy machine schedules the library's bus thread late), it asks for the
// host on no connection and never registers. Such an indicator is replaced
// by a new one, which finds the bus connected already.
int g_replacements = 0;
bool g_host_present = false;
guint g_register_check = 0;

gboolean check_registered(gpointer) {
  g_register_check = 0;
  if (!g_indicator || !g_host_present) return G_SOURCE_REMOVE;
  gboolean connected = FALSE;
  g_object_get(g_indicator, "connected", &connected, nullptr);
  if (connected || g_replacements >= kMaxReplacements) return G_SOURCE_REMOVE;
  ++g_replacements;
  // The old one goes first: the new one takes the same bus paths.
  app_indicator_set_status(g_indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(g_indicator);
  g_indicator = make_indicator();
  if (!g_indicator) return G_SOURCE_REMOVE;
  g_register_check = g_timeout_add_seconds(kRegisterCheckSeconds, check_registered, nullptr);
  return G_SOURCE_REMOVE;
}

void on_tray_host(GDBusConnection*, const gchar*, const gchar*, gpointer) {
  g_host_present = true;
  if (g_register_check == 0) {
    g_register_check = g_timeout_add_seconds(kRegisterCheckSeconds, check_registered, nullptr);
  }
}

void on_tray_host_gone(GDBusConnection*, const gchar*, gpointer) { g_host_present = false; }

}  // namespace

std::expected<void, std::string> build_tray(const Shell& shell, const AppContext& context) {
  if (g_indicator) return {};  // one per process
  struct Entry {
    const char* id;  // nullptr: a separator
    const char* text;
  };
  static constexpr Entry kEntries[] = {
      {"show", "Show Brantle"}, {"note", "New page"},   {"window", "New window"},
      {nullptr, nullptr},       {"record", kRecordLabel}, {nullptr, nullptr},
      {"sync", "Sync now"},     {"reload", "Reload"},   {nullptr, nullptr},
      {"quit", "Quit Brantle"},
  };
  g_tray_shell = &shell;
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return std::unexpected(std::string("the tray menu could not be created"));
  GtkWidget* show_item = nullptr;
  GtkWidget* record_item = nullptr;
  for (const auto& entry : kEntries) {
    GtkWidget* item = entry.id ? gtk_menu_item_new_with_label(entry.text) : gtk_separator_menu_item_new();
    if (!item) {
      g_object_ref_sink(menu);
      g_object_unref(menu);
      return std::unexpected(std::string("a tray menu item could not be created"));
    }
    if (entry.id) {
      g_object_set_data(G_OBJECT(item), kIdKey, const_cast<char*>(entry.id));
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), nullptr);
      if (std::string_view(entry.id) == "show") show_item = item;
      if (std::string_view(entry.id) == "record") record_item = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }

  g_icon_dir = write_tray_icon(context);
  // Kept for the whole run: a replaced indicator gives its menu up.
  g_menu = GTK_WIDGET(g_object_ref_sink(menu));
  g_show_item = show_item;
  g_title = kTrayTitle;
  // The session bus is connected before the indicator asks for it.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  AppIndicator* indicator = make_indicator();
  if (!indicator) {
    g_object_unref(g_menu);
    g_menu = nullptr;
    return std::unexpected(std::string("the tray icon could not be created"));
  }
  g_indicator = indicator;
  g_record_item = record_item;
  if (bus) {
    g_bus_watch_name_on_connection(bus, kTrayHostName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_tray_host,
                                   on_tray_host_gone, nullptr, nullptr);
  }
  return {};
}

void on_menu_event(const Shell& shell, std::string_view id) {
  auto state = shell.state.get();
  if (id == "show") {
    show_main_window();
  } else if (id == "note") {
    run_deep_link_action(shell, DeepLinkAction::make_new());
  } else if (id == "window") {
    if (!state) return;
    const std::string url = fmt::format("http://127.0.0.1:{}/", state->port);
    const std::string label = "window-" + Uuid::new_v4().to_string();
    auto opened = open_window(label, WindowAddress::url(url), true);
    if (!opened) return;
    // Asked for from the menu: focused even in quiet mode.
    gtk_window_present(GTK_WINDOW(*opened));
  } else if (id == "sync") {
    if (!state) return;
    auto info = state->store->workspace_info();
    if (info && info->server_mode) {
      spawn_sync_now(state);
      return;
    }
    show_main_window();
    eval_in_app_page("main", "location.hash = '/desktop-sync'");
  } else if (id == "record") {
    if (!state) return;
    record_in_background(state);
  } else if (id == "reload") {
    eval_in_window("main", "location.reload()");
  } else if (id == "quit") {
    quit_now();
  }
}

void set_tray_recording(bool recording) {
  if (g_record_item) gtk_menu_item_set_label(GTK_MENU_ITEM(g_record_item), recording ? kStopRecordingLabel : kRecordLabel);
  g_title = recording ? kTrayRecordingTitle : kTrayTitle;
  if (g_indicator) app_indicator_set_title(g_indicator, g_title);
}

std::string tray_record_label() {
  if (!g_record_item) return "";
  const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(g_record_item));
  return text ? text : "";
}

std::string tray_title() {
  if (!g_indicator) return "";
  const char* text = app_indicator_get_title(g_indicator);
  return text ? text : "";
}

bool on_window_close_request(const Shell* shell, std::string_view label, NativeWindow window) {
  if (label != "main" || !shell) return false;
  auto state = shell->state.get();
  if (!state) return false;  // the start-failure page really closes
  if (!state->prefs.snapshot().close_to_tray) return false;
  gtk_widget_hide(window);
  if (!state->prefs.snapshot().tray_hint_shown) {
    // A failed save leaves the flag set in memory: no second hint this run.
    (void)local::mark_tray_hint_shown(*state);
    local::notify(*state, "Brantle is still running",
                  "It keeps syncing in the background. Open it or quit from the tray icon.");
  }
  return true;
}

void spawn_sync_now(std::shared_ptr<local::AppState> state) {
  auto& runtime = state->runtime;
  boost::asio::co_spawn(
      runtime.executor(),
      [state]() -> boost::asio::awaitable<void> {
        // A forced cycle followed by its notices, as the background loop's.
        auto cycle = local::notify_sync_problems(state, true);
        co_await std::move(cycle);
      },
      boost::asio::detached);
}

}  // namespace brantle::desktop
