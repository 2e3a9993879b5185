#pragma once
// Driving real web views from an in-process test: the test runs the GTK
// loop itself while it waits.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "apps/desktop/app/window.h"

namespace brantle::desktop {

// Runs the GTK loop until `done` or the limit passes.
template <typename F>
bool spin_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs the GTK loop for `span` (for things that must not happen).
inline void spin_for(std::chrono::milliseconds span) {
  spin_until([] { return false; }, span);
}

inline WebKitWebView* view_of(NativeWindow window) { return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))); }

// The script's value as text; none when it threw or gave nothing.
inline std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script) {
  struct Result {
    bool done = false;
    std::optional<std::string> text;
  } result;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        if (value) {
          char* s = jsc_value_to_string(value);
          r->text = s;
          g_free(s);
          g_object_unref(value);
        }
        r->done = true;
      },
      &result);
  spin_until([&] { return result.done; });
  return result.text;
}

}  // namespace brantle::desktop
