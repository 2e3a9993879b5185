/*
 * Keeps each window's size, place and flags in a JSON file, keyed by label, and gives them back
 * when a window of that label opens. One process-wide WindowStateFile is installed before any
 * window opens; it parses the file once when built and rewrites the whole file on each changed
 * remember. follow_window_state applies the saved geometry and attaches a Follower to the window's
 * object data. Configure, window-state and unmap events restart a debounce timer whose expiry
 * captures and saves the geometry, while delete-event saves at once. The first map records the
 * opening geometry as a baseline, so showing a window alone writes nothing.
 */
#include "apps/desktop/app/window_state.h"

#include <gtk/gtk.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "brantle-core/common/atomic_file.h"
#include "brantle-core/common/json.h"

namespace brantle::desktop {
namespace {

constexpr guint kSaveDelayMs = 400;  // a drag or a resize is one change
constexpr std::int64_t kLimit = 1 << 20;  // no screen is a million pixels wide

// Gives the integer at `key` only when it lies in [low, kLimit]; a missing key, a non-integer or
// an out-of-range value gives nullopt.
std::optional<int> read_int(const nlohmann::json& object, const char* key, std::int64_t low) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned value above INT64_MAX would wrap when read as int64, so 18446744073709551615 would
  // become -1 and pass the x or y range; this check rejects it first.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(kLimit)) return std::nullopt;
  const std::int64_t v = it->get<std::int64_t>();
  if (v < low || v > kLimit) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<bool> read_bool(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The process's one file, empty until install_window_state; every helper below does nothing while
// it is empty.
std::unique_ptr<WindowStateFile>& service() {
  static std::unique_ptr<WindowStateFile> file;
  return file;
}

// Per window: the pending save and the state last seen, so that opening
// and placing a window alone writes nothing.
struct Follower {
  std::string label;
  // GLib source id of the pending debounced save, 0 when none is pending.
  guint timer = 0;
  bool mapped = false;
  // The geometry last captured; capture reads its normal size and place while the window is
  // maximized or fullscreen.
  std::optional<WindowGeometry> last;
};

WindowGeometry capture(GtkWindow* window, const std::optional<WindowGeometry>& before) {
  WindowGeometry g;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window without a GdkWindow yet counts as neither maximized nor fullscreen.
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  g.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  g.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  g.visible = gtk_widget_get_visible(GTK_WIDGET(window));
  g.decorated = gtk_window_get_decorated(window);
  // Without an earlier geometry, a maximized window records its current, maximized size.
  if ((g.maximized || g.fullscreen) && before) {
    // Keep the normal size and place: that is where the window returns.
    g.width = before->width;
    g.height = before->height;
    g.x = before->x;
    g.y = before->y;
  } else {
    gtk_window_get_size(window, &g.width, &g.height);
    gtk_window_get_position(window, &g.x, &g.y);
  }
  return g;
}

void save_now(GtkWindow* window, Follower& f) {
  auto& file = service();
  if (!file) return;
  WindowGeometry now = capture(window, f.last);
  // Writes only when the geometry differs from the last one seen or from what the file holds for
  // this label.
  if (f.last && *f.last == now && file->find(f.label) == now) return;
  f.last = now;
  (void)file->remember(f.label, now);  // a failed save keeps the old file
}

gboolean on_save_timer(gpointer data) {
  auto* window = GTK_WINDOW(data);
  auto* f = static_cast<Follower*>(g_object_get_data(G_OBJECT(window), "brantle-window-state"));
  if (!f) return G_SOURCE_REMOVE;
  // Cleared before saving so that drop_follower never removes a source that has already ended;
  // G_SOURCE_REMOVE makes each timer fire once.
  f->timer = 0;
  save_now(window, *f);
  return G_SOURCE_REMOVE;
}

void schedule(GtkWidget* widget) {
  auto* f = static_cast<Follower*>(g_object_get_data(G_OBJECT(widget), "brantle-window-state"));
  // Before the first map nothing has been placed yet; after it, hiding
  // the window is a change too.
  if (!f || !f->mapped) return;
  if (f->timer) g_source_remove(f->timer);
  // Each event restarts the 400 ms wait, so a resize that sends many configure-events writes once,
  // 400 ms after the last of them.
  f->timer = g_timeout_add(kSaveDelayMs, on_save_timer, widget);
}

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer) {
  auto* f = static_cast<Follower*>(g_object_get_data(G_OBJECT(widget), "brantle-window-state"));
  if (f && !f->mapped) {
    // The state the window opened with is the baseline, not a change.
    f->mapped = true;
    // Keeps an earlier geometry, such as one taken by a close before the first map.
    if (!f->last) f->last = capture(GTK_WINDOW(widget), std::nullopt);
  }
  return FALSE;
}

gboolean on_changed(GtkWidget* widget, GdkEvent*, gpointer) {
  schedule(widget);
  return FALSE;
}

gboolean on_close(GtkWidget* widget, GdkEvent*, gpointer) {
  auto* f = static_cast<Follower*>(g_object_get_data(G_OBJECT(widget), "brantle-window-state"));
  if (f) {
    if (f->timer) g_source_remove(f->timer);
    f->timer = 0;
    // Makes events after the close schedule saves even if the window was never mapped.
    f->mapped = true;
    save_now(GTK_WINDOW(widget), *f);
  }
  return FALSE;  // the close goes on
}

// Destroy notify of the object data: it runs when the window is finalized and cancels the timer,
// whose callback would otherwise get the freed window.
void drop_follower(gpointer data) {
  auto* f = static_cast<Follower*>(data);
  if (f->timer) g_source_remove(f->timer);
  delete f;
}

std::vector<MonitorArea> monitors() {
  std::vector<MonitorArea> areas;
  GdkDisplay* display = gdk_display_get_default();
  // No display gives no areas, so on_some_monitor fails and no saved position is applied.
  if (!display) return areas;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    areas.push_back({r.x, r.y, r.width, r.height});
  }
  return areas;
}

}  // namespace

// All or nothing: a single entry with a missing field, a wrong type or an out-of-range value
// empties the whole result.
WindowStates parse_window_states(std::string_view bytes) {
  auto parsed = parse_json_strict(bytes);
  if (!parsed || !parsed->is_object()) return {};
  WindowStates states;
  for (const auto& [label, entry] : parsed->items()) {
    if (!entry.is_object()) return {};
    auto width = read_int(entry, "width", 1);
    auto height = read_int(entry, "height", 1);
    // Positions may be negative, down to -1048576, for monitors left of or above the origin; width
    // and height must be at least 1.
    auto x = read_int(entry, "x", -kLimit);
    auto y = read_int(entry, "y", -kLimit);
    auto maximized = read_bool(entry, "maximized");
    auto visible = read_bool(entry, "visible");
    auto decorated = read_bool(entry, "decorated");
    auto fullscreen = read_bool(entry, "fullscreen");
    if (!width || !height || !x || !y || !maximized || !visible || !decorated || !fullscreen) return {};
    states[label] = {*width, *height, *x, *y, *maximized, *visible, *decorated, *fullscreen};
  }
  return states;
}

std::string serialize_window_states(const WindowStates& states) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [label, g] : states) {
    out[label] = {{"width", g.width},         {"height", g.height},   {"x", g.x},
                  {"y", g.y},                 {"maximized", g.maximized}, {"visible", g.visible},
                  {"decorated", g.decorated}, {"fullscreen", g.fullscreen}};
  }
  // Labels are our own ASCII names; replace keeps a stray byte from throwing.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Tests only the top-left corner, with right and bottom edges excluded: on a monitor {0, 0, 1920,
// 1080}, x 1919 is inside and x 1920 is not. The 64-bit sums keep m.x + m.width from overflowing
// int.
bool on_some_monitor(const WindowGeometry& g, std::span<const MonitorArea> areas) {
  for (const auto& m : areas) {
    if (g.x >= m.x && g.y >= m.y && static_cast<std::int64_t>(g.x) < static_cast<std::int64_t>(m.x) + m.width &&
        static_cast<std::int64_t>(g.y) < static_cast<std::int64_t>(m.y) + m.height) {
      return true;
    }
  }
  return false;
}

WindowStateFile::WindowStateFile(std::filesystem::path path) : path_(std::move(path)) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path_, ec)) return;
  std::ifstream in(path_, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  states_ = parse_window_states(bytes);
  // A file that exists but parses to nothing, "{}" included, is marked damaged, so the next
  // remember rewrites it even when nothing changed.
  damaged_ = states_.empty();
}

std::optional<WindowGeometry> WindowStateFile::find(std::string_view label) const {
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

CoreResult<void> WindowStateFile::remember(std::string_view label, const WindowGeometry& geometry) {
  auto it = states_.find(label);
  // A damaged file is written even when the state is unchanged.
  if (it != states_.end() && it->second == geometry && !damaged_) return {};
  states_[std::string(label)] = geometry;
  std::error_code ec;
  // A directory error is ignored here; the atomic write then fails and reports it.
  std::filesystem::create_directories(path_.parent_path(), ec);
  auto written = write_file_atomic(path_, serialize_window_states(states_));
  // damaged_ stays set after a failed write, so the next remember tries again.
  if (written) damaged_ = false;
  return written;
}

void install_window_state(std::unique_ptr<WindowStateFile> file) { service() = std::move(file); }

void follow_window_state(NativeWindow widget, std::string_view label) {
  auto& file = service();
  if (!file) return;
  GtkWindow* window = GTK_WINDOW(widget);
  // Owned by the window from the g_object_set_data_full below; drop_follower frees it.
  auto* f = new Follower{std::string(label), 0, false, std::nullopt};
  if (auto saved = file->find(label)) {
    // Only the default size, which takes effect when the window is first shown.
    gtk_window_set_default_size(window, saved->width, saved->height);
    const auto areas = monitors();
    if (on_some_monitor(*saved, areas)) gtk_window_move(window, saved->x, saved->y);
    gtk_window_set_decorated(window, saved->decorated);
    if (saved->maximized) gtk_window_maximize(window);
    if (saved->fullscreen) gtk_window_fullscreen(window);
  }
  // This key must match the one every handler looks up.
  g_object_set_data_full(G_OBJECT(window), "brantle-window-state", f, drop_follower);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "unmap-event", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_close), nullptr);
}

}  // namespace brantle::desktop
