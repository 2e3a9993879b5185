#include "apps/desktop/app/window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <filesystem>
#include <utility>
#include <cstdlib>
#include <vector>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "apps/desktop/app/navigation.h"
#include "apps/desktop/app/shell.h"
#include "apps/desktop/app/tray.h"
#include "apps/desktop/app/window_state.h"
#include "apps/desktop/local/env.h"
#include "brantle-core/common/uuid.h"

namespace brantle::desktop {
namespace {

constexpr const char* kLabelKey = "brantle-window-label";
// Set on a window while its last load finished on an interface page.
constexpr const char* kAppPageKey = "brantle-app-page";
// The script eval_in_app_page keeps until then.
constexpr const char* kWaitingScriptKey = "brantle-waiting-script";
int g_open_windows = 0;
const Shell* g_shell = nullptr;
platform::SystemOpener* g_opener = nullptr;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::optional<double> read_number(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // A window cannot stand at infinity; such a value reads as no number.
  if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<int>::max()) return std::nullopt;
  return value;
}

void reply(WebKitURISchemeRequest* request, const ShellResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", response.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_shell_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const AppContext*>(data);
  // Only brantle-shell://app/ is built-in content; other hosts find nothing.
  // Compared as text, not parsed: a query with a broken percent escape is
  // still an address of the page (it shows the text as given).
  const std::string prefix = std::string(kShellScheme) + "://" + std::string(kShellHost) + "/";
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  ShellResponse response =
      shell_content(context, uri.starts_with(prefix) && path ? std::string_view(path) : "/__no_such_file__");
  reply(request, response);
}

void on_window_destroyed(GtkWidget*, gpointer) {
  // GTK has no rule of its own for the end: the last window closed, hidden
  // or not, ends the event loop.
  if (--g_open_windows == 0 && gtk_main_level() > 0) gtk_main_quit();
}

const char* request_uri(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// Every top-level load, the window's first one included, passes here. The
// web view does not tell a frame's navigation from the page's, so a frame
// of an outside page is refused the same way (the local pages use none).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  bool allowed = false;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      allowed = on_navigation(g_shell, g_opener, request_uri(decision));
      break;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // A link with a target: the view asks for a window (create) only
      // after this allowed it.
      allowed = on_new_window(g_shell, g_opener, request_uri(decision));
      break;
    default:
      return FALSE;  // responses: the view's own handling
  }
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(window)) return;
  const char* title = webkit_web_view_get_title(view);
  gtk_window_set_title(GTK_WINDOW(window), window_title(title ? title : "").c_str());
}

void evaluate(WebKitWebView* view, const char* script) {
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A script run before the interface page exists would act on the blank
// document or the start address, and the redirect or the load throws its
// effect away; so scripts that move the interface wait for this.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(window)) return;
  if (event == WEBKIT_LOAD_STARTED) {
    g_object_set_data(G_OBJECT(window), kAppPageKey, nullptr);
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!is_app_page(g_shell, uri ? uri : "")) return;
  g_object_set_data(G_OBJECT(window), kAppPageKey, GINT_TO_POINTER(1));
  if (auto* waiting = static_cast<char*>(g_object_steal_data(G_OBJECT(window), kWaitingScriptKey))) {
    evaluate(view, waiting);
    g_free(waiting);
  }
}

// The page's process ended (a crash, the system's memory limit): the view
// is blank and runs no script until it loads again. The window is no
// longer ready, so routes and quick notes wait for the interface, which
// loads again at its root (the start address's key is spent).
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(window)) return;
  const bool was_app = g_object_get_data(G_OBJECT(window), kAppPageKey) != nullptr;
  g_object_set_data(G_OBJECT(window), kAppPageKey, nullptr);
  auto state = g_shell ? g_shell->state.get() : nullptr;
  const char* uri = webkit_web_view_get_uri(view);
  if (state && (was_app || is_app_page(g_shell, uri ? uri : ""))) {
    webkit_web_view_load_uri(view, fmt::format("http://127.0.0.1:{}/", state->port).c_str());
  } else {
    webkit_web_view_reload(view);
  }
}

void on_view_close(WebKitWebView* view, gpointer) {
  // window.close() from a page that a script opened.
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(window)) gtk_widget_destroy(window);
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer);

// The user or the system asks to close a window: the main window may go to
// the tray instead.
gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer) {
  auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(window), kLabelKey));
  return on_window_close_request(g_shell, name ? name : "", window) ? TRUE : FALSE;
}

// The native window around `view`, with the settings every window has.
GtkWidget* build_window(std::string_view label, GtkWidget* view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return nullptr;
  g_object_set_data_full(G_OBJECT(window), kLabelKey, g_strndup(label.data(), label.size()), g_free);
  gtk_window_set_title(GTK_WINDOW(window), std::string(kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The window itself takes no drops: dragged files reach the page as
  // ordinary web drag-and-drop events, which the web view delivers.
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  ++g_open_windows;
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
  return window;
}

void on_ready_to_show(WebKitWebView* view, gpointer) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(window)) gtk_widget_show(window);
}

// A page asks for a window (window.open, a link with a target). The local
// server's pages get one of ours, whose view shares the web process and the
// session cookie; anything else goes out.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!on_new_window(g_shell, g_opener, uri ? uri : "")) return nullptr;
  GtkWidget* related = webkit_web_view_new_with_related_view(view);
  const std::string label = "window-" + Uuid::new_v4().to_string();
  GtkWidget* window = build_window(label, related);
  if (!window) {
    g_object_ref_sink(related);
    g_object_unref(related);
    return nullptr;
  }
  if (local::quiet_mode()) gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  follow_window_state(window, label);
  gtk_widget_realize(window);
  g_signal_connect(related, "ready-to-show", G_CALLBACK(on_ready_to_show), nullptr);
  return related;
}

}  // namespace

std::string WindowAddress::uri() const {
  if (kind == Kind::url) return text;
  return std::string(kShellScheme) + "://" + std::string(kShellHost) + "/" + text;
}

WindowPosition quiet_window_position(const std::optional<std::string>& value) {
  if (!value) return {};
  auto comma = value->find(',');
  if (comma == std::string::npos) return {};
  auto x = read_number(std::string_view(*value).substr(0, comma));
  auto y = read_number(std::string_view(*value).substr(comma + 1));
  if (!x || !y) return {};
  return {*x, *y};
}

std::vector<std::string> web_view_languages() {
  std::vector<std::string> languages;
  auto add = [&](std::string name) {
    // "pl_PL.UTF-8@euro" -> "pl_PL"; the C locale names no language.
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return;
    for (const auto& known : languages) {
      if (known == name) return;
    }
    languages.push_back(std::move(name));
  };
  // LANGUAGE first, also under the C locale, where the C library would
  // ignore it: the web view's language follows what the user asked for.
  if (const char* list = std::getenv("LANGUAGE")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      add(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* const* name = g_get_language_names(); *name; ++name) add(*name);
  return languages;
}

bool gpu_render_node_present(const std::filesystem::path& dri) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void register_shell_content(const AppContext& context) {
  // Once per process: the web context keeps the first registration.
  static bool registered = false;
  if (registered) return;
  registered = true;
  WebKitWebContext* web = webkit_web_context_get_default();
  // The start-failure page picks its texts by navigator.language.
  auto languages = web_view_languages();
  if (!languages.empty()) {
    std::vector<const char*> names;
    for (const auto& l : languages) names.push_back(l.c_str());
    names.push_back(nullptr);
    webkit_web_context_set_preferred_languages(web, names.data());
  }
  webkit_web_context_register_uri_scheme(web, std::string(kShellScheme).c_str(), on_shell_request,
                                         const_cast<AppContext*>(&context), nullptr);
}

namespace {

// A web view with the settings every window's view has. Without a GPU the
// web view's accelerated compositing runs on a software GL rasteriser: it
// paints the same pages, yet costs the web process about 90 MB and most of
// its start-up CPU time, so such systems paint without it.
GtkWidget* new_web_view() {
  GtkWidget* view = webkit_web_view_new();
  static const bool software_gl = !gpu_render_node_present("/dev/dri");
  if (software_gl) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  return view;
}

// The main window's view, made before its window (prewarm_web_view);
// holds a reference until open_window takes it.
GtkWidget* g_prewarmed_view = nullptr;

}  // namespace

void prewarm_web_view() {
  if (g_prewarmed_view) return;
  g_prewarmed_view = new_web_view();
  g_object_ref_sink(g_prewarmed_view);
  // A view starts its web process at its first load; a script run in its
  // empty first document starts it now, without a navigation, so the web
  // process starts up while the local server does.
  evaluate(WEBKIT_WEB_VIEW(g_prewarmed_view), "0");
}

std::expected<NativeWindow, std::string> open_window(std::string_view label, const WindowAddress& address,
                                                     bool visible) {
  GtkWidget* view = nullptr;
  if (g_prewarmed_view && label == "main") {
    view = std::exchange(g_prewarmed_view, nullptr);
    g_object_force_floating(G_OBJECT(view));  // the window's container takes our reference
  } else {
    view = new_web_view();
  }
  GtkWidget* window = build_window(label, view);
  if (!window) {
    g_object_ref_sink(view);
    g_object_unref(view);
    return std::unexpected(std::string("the window could not be created"));
  }

  if (local::quiet_mode()) {
    // Positions hold on X11; under Wayland the compositor places windows
    // and ignores this.
    auto at = quiet_window_position(local::env_var("BRANTLE_DESKTOP_POSITION"));
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)));
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  }
  follow_window_state(window, label);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.uri().c_str());
  gtk_widget_show(view);
  if (visible) {
    gtk_widget_show(window);
  } else {
    gtk_widget_realize(window);  // exists (unmapped) for the tray to show later
  }
  return window;
}

void set_window_shell(const Shell* shell) { g_shell = shell; }
void set_window_opener(platform::SystemOpener* opener) { g_opener = opener; }
platform::SystemOpener* window_opener() { return g_opener; }

void show_main_window() {
  NativeWindow window = find_window("main");
  if (!window) {
    auto state = g_shell ? g_shell->state.get() : nullptr;
    if (!state) return;  // the local server never started
    // Never the start address: its key was spent and the cookie is set.
    auto opened = open_window("main", WindowAddress::url(fmt::format("http://127.0.0.1:{}/", state->port)), true);
    if (!opened) return;
    window = *opened;
  }
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_widget_show(window);
  if (!local::quiet_mode()) gtk_window_present(GTK_WINDOW(window));
}

void eval_in_window(std::string_view label, const std::string& script) {
  NativeWindow window = find_window(label);
  if (!window) return;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (!child || !WEBKIT_IS_WEB_VIEW(child)) return;
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(child), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void eval_in_app_page(std::string_view label, const std::string& script) {
  NativeWindow window = find_window(label);
  if (!window) return;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (!child || !WEBKIT_IS_WEB_VIEW(child)) return;
  if (g_object_get_data(G_OBJECT(window), kAppPageKey)) {
    evaluate(WEBKIT_WEB_VIEW(child), script.c_str());
  } else {
    g_object_set_data_full(G_OBJECT(window), kWaitingScriptKey, g_strdup(script.c_str()), g_free);
  }
}

NativeWindow find_window(std::string_view label) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* it = windows; it; it = it->next) {
    auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), kLabelKey));
    if (name && label == name) {
      found = GTK_WIDGET(it->data);
      break;
    }
  }
  g_list_free(windows);
  return found;
}

int open_window_count() { return g_open_windows; }

void set_default_window_icon(const AppContext& context) {
  GList* icons = nullptr;
  for (const auto& image : context.icons) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    if (gdk_pixbuf_loader_write(loader, image.png.data(), image.png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(pixbuf));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (icons) gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace brantle::desktop
