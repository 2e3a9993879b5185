#pragma once
// Where every way into the running app ends (a link, a second launch, the
// tray's "New page", the quick-note keys): an action that brings the main
// window forward and, for a page, a database or a new page, moves the web
// interface there.

#include <optional>
#include <string>

#include "brantle-core/common/uuid.h"

namespace brantle::desktop {

class Shell;

struct DeepLinkAction {
  enum class Kind { Open, Page, Database, New };
  Kind kind = Kind::Open;
  Uuid id{};  // Page and Database only

  static DeepLinkAction open() { return {Kind::Open, {}}; }
  static DeepLinkAction page(Uuid id) { return {Kind::Page, id}; }
  static DeepLinkAction database(Uuid id) { return {Kind::Database, id}; }
  static DeepLinkAction make_new() { return {Kind::New, {}}; }
  bool operator==(const DeepLinkAction&) const = default;
};

// The web interface's route for `action`; none for Open. New creates an
// untitled page first (heading the recent pages, waking the sync); when that
// fails, or no local server runs, there is no route (a failure is notified
// as "Unable to create a page").
std::optional<std::string> deep_link_route(const Shell& shell, const DeepLinkAction& action);

// The route, then the main window forward, then the interface moved to the
// route (once the window's page has loaded, when it is still loading).
// Main thread only.
void run_deep_link_action(const Shell& shell, const DeepLinkAction& action);

// The global quick-note keys: a press makes a new page; a release nothing.
void on_quick_note_shortcut(const Shell& shell, bool pressed);

}  // namespace brantle::desktop
