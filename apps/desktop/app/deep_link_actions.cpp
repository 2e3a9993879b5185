#include "apps/desktop/app/deep_link_actions.h"

#include <fmt/format.h>

#include "apps/desktop/app/shell.h"
#include "apps/desktop/app/window.h"
#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/helpers.h"

namespace brantle::desktop {

std::optional<std::string> deep_link_route(const Shell& shell, const DeepLinkAction& action) {
  switch (action.kind) {
    case DeepLinkAction::Kind::Open:
      return std::nullopt;
    // Routes come from the parsed id, never from the link's text: they end
    // up inside a script run in the main window.
    case DeepLinkAction::Kind::Page:
      return "/page/" + action.id.to_string();
    case DeepLinkAction::Kind::Database:
      return "/database/" + action.id.to_string();
    case DeepLinkAction::Kind::New:
      break;
  }
  auto state = shell.state.get();
  if (!state) return std::nullopt;  // no local server: nothing to create it in
  auto failed = [&](CoreError error) -> std::optional<std::string> {
    local::notify(*state, "Unable to create a page", local::api_error_from(std::move(error)).message);
    return std::nullopt;
  };
  auto created = state->store->create_page(std::nullopt, "");
  if (!created) return failed(created.error());
  // A page made here stays when only the recent list could not be updated.
  if (auto touched = state->store->touch_recent(*created); !touched) return failed(touched.error());
  state->changed.notify();
  return "/page/" + created->to_string();
}

void run_deep_link_action(const Shell& shell, const DeepLinkAction& action) {
  auto route = deep_link_route(shell, action);
  show_main_window();
  if (!route) return;
  eval_in_app_page("main",
                   fmt::format("location.hash = '{}'; window.dispatchEvent(new Event('brantle:pages-changed'));", *route));
}

void on_quick_note_shortcut(const Shell& shell, bool pressed) {
  if (pressed) run_deep_link_action(shell, DeepLinkAction::make_new());
}

}  // namespace brantle::desktop
