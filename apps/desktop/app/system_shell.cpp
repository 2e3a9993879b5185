/*
 * Carries out the shell bridge's platform calls on a Linux desktop through GLib, GIO, libnotify
 * and the app's tray, key-grab and window helpers. Notifications go through libnotify, set up once
 * on first use, with their bodies escaped as markup. set_shortcut holds its mutex while it
 * releases the keys it last grabbed and grabs the new ones through run_on_main, and it records
 * both the registered keys and the last failure message that shortcut() reports. reveal_in_folder
 * asks the session's file manager over D-Bus to show the file, and otherwise opens the file's
 * folder through the window opener.
 */
#include "apps/desktop/app/system_shell.h"
#include "apps/desktop/version.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "apps/desktop/app/autostart.h"
#include "apps/desktop/app/deep_link_actions.h"
#include "apps/desktop/app/main_loop.h"
#include "apps/desktop/app/quick_note_keys.h"
#include "apps/desktop/app/shell.h"
#include "apps/desktop/app/tray.h"
#include "apps/desktop/app/window.h"

namespace brantle::desktop {
namespace {

// Limit for the blocking ShowItems call, so reveal_in_folder can hold its calling thread for up to
// 5 seconds when the file manager is slow.
constexpr int kFileManagerTimeoutMs = 5000;

bool notifications_ready() {
  // The function-local static runs notify_init once. A failed start is remembered, so later
  // notifications are skipped without another try.
  static bool ready = notify_init("Brantle");
  return ready;
}

// The file's URI, or none when the path cannot be written as one.
std::optional<std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  std::string text(uri);
  g_free(uri);
  return text;
}

// Asks the session's file manager to show `uri` selected; false when none
// answers (or it refuses).
bool file_manager_show(const std::string& uri) {
  // Returns a reference to the shared session connection, which is released right after the call.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.c_str());
  GError* error = nullptr;
  // ShowItems takes an array of URIs and a startup id, which is left empty. A reply of null means
  // no owner of the name answered, or the call failed or timed out.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs,
      nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

SystemShell::SystemShell(Shell& handle) : handle_(handle), pending_update_(make_pending_update_slot()) {}

void SystemShell::show_notification(const std::string& title, const std::string& body) {
  if (!notifications_ready()) return;
  // Servers may read bodies as markup, and bodies carry outside text.
  char* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
  NotifyNotification* note = notify_notification_new(title.c_str(), escaped, nullptr);
  g_free(escaped);
  if (!note) return;
  GError* error = nullptr;
  // The GError is freed only when it was set. A failed show is otherwise ignored.
  if (!notify_notification_show(note, &error) && error) g_error_free(error);
  g_object_unref(note);
}

bool SystemShell::is_available() { return true; }

std::expected<bool, std::string> SystemShell::autostart_enabled() {
  return autostart_entry_enabled(autostart_entry_path());
}

std::expected<void, std::string> SystemShell::set_autostart(bool enabled) {
  return write_autostart_entry(autostart_entry_path(), enabled);
}

std::expected<void, std::string> SystemShell::set_shortcut(const std::optional<std::string>& keys) {
  std::lock_guard hold(registered_mu_);
  // The previous keys are taken out before they are released, so a failed grab below leaves no
  // keys recorded as registered.
  if (auto previous = std::exchange(registered_shortcut_, std::nullopt)) {
    if (auto accelerator = shortcut_accelerator(*previous)) {
      run_on_main([&] { release_quick_note_keys(*accelerator); });
    }
  }
  if (!keys) {
    shortcut_error_.with([](std::optional<std::string>& e) { e.reset(); });
    return {};
  }
  // The converted text is what gets grabbed and recorded, while the error message quotes the keys
  // as the caller gave them.
  const std::string converted = shortcut_with_super(*keys);
  bool grabbed = false;
  if (auto accelerator = shortcut_accelerator(converted)) {
    Shell* shell = &handle_;
    run_on_main([&] {
      grabbed = grab_quick_note_keys(*accelerator, [shell] { on_quick_note_shortcut(*shell, true); });
    });
  }
  if (grabbed) {
    registered_shortcut_ = converted;
    shortcut_error_.with([](std::optional<std::string>& e) { e.reset(); });
    return {};
  }
  std::string message = fmt::format("{} is used by another app. Choose other keys.", *keys);
  // shortcut() returns this message until a later call grabs keys or clears them.
  shortcut_error_.with([&](std::optional<std::string>& e) { e = message; });
  return std::unexpected(message);
}

std::optional<std::string> SystemShell::shortcut() { return shortcut_error_.snapshot(); }

std::string SystemShell::version() { return std::string(program_version()); }

void SystemShell::set_recording(bool recording) {
  run_on_main([recording] { set_tray_recording(recording); });
}

std::expected<void, std::string> SystemShell::reveal_in_folder(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ec.message());
  auto uri = file_uri(absolute);
  if (!uri) return std::unexpected(fmt::format("The path {} cannot be shown", absolute.string()));
  if (file_manager_show(*uri)) return {};
  // Without a file manager on the bus, the folder itself is opened.
  auto folder = file_uri(absolute.parent_path());
  platform::SystemOpener* opener = window_opener();
  if (!folder || !opener) return std::unexpected(std::string("No file manager is available"));
  opener->open(*folder);
  return {};
}

}  // namespace brantle::desktop
