#pragma once
// Links of the brantle: scheme (and the former mossa: one) and second
// launches: reading a link into a DeepLinkAction, the deep-link service that
// knows the links this process was started with and raises the new-link
// event, and the handlers of that event and of a second launch.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/app/deep_link_actions.h"

namespace brantle::desktop {

class Shell;

// The scheme registered with the system; the only one a launch's arguments
// are looked at for.
inline constexpr std::string_view kLinkScheme = "brantle";
// The event the deep-link service raises with the JSON array of new links.
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// What one link asks for, or none: brantle: or mossa: with the host
// (A-Z lower-cased) "" or "open" and no path segment -> Open; "page" or
// "database" and exactly one segment that is a UUID -> Page / Database;
// "new" and none -> New. Empty segments are dropped; the query and the
// fragment are ignored.
std::optional<DeepLinkAction> deep_link_action_of(std::string_view url);

// The first link with an action decides; the links after it are not read.
std::optional<DeepLinkAction> deep_link_action(const std::vector<std::string>& urls);

// The links of a new-link payload: a JSON array (white space around it
// allowed) of strings that are all absolute URLs; anything else voids the
// whole payload.
std::optional<std::vector<std::string>> read_deep_link_payload(std::string_view payload);

// Listener of the new-link event: runs the action of the payload's links,
// when there is one. Main thread only.
void on_deep_link_event(const Shell& shell, std::string_view payload);

// The shell's deep-link service: the configured schemes, the links the
// process was started with (or the last one a second launch brought) and
// the listeners of the new-link event.
class DeepLinkService {
 public:
  using Listener = std::function<void(std::string_view payload)>;

  explicit DeepLinkService(std::vector<std::string> schemes = {std::string(kLinkScheme)});

  const std::vector<std::string>& schemes() const { return schemes_; }
  // True for an absolute URL whose scheme is a configured one.
  bool is_link(std::string_view arg) const;

  // The process's own arguments, program name first.
  void set_launch_args(const std::vector<std::string>& args);
  // The current links: those of the process's arguments, or the link that a
  // second launch handed over last; none when there is none.
  std::optional<std::vector<std::string>> current() const;

  void listen(Listener listener);
  // A second launch's arguments (program name first): exactly one argument
  // after it that is a link becomes the current link and is raised as a
  // one-element payload; anything else raises nothing.
  void handle_cli_args(const std::vector<std::string>& args);

 private:
  std::vector<std::string> schemes_;
  std::vector<std::string> current_;
  std::vector<Listener> listeners_;
};

// The process's service (the scheme of the configuration).
DeepLinkService& deep_link_service();

// A second launch handed over its arguments (program name first) and its
// working folder, which is not used: its link, when it carried exactly one,
// goes to the deep-link service; then the main window comes forward.
void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace brantle::desktop
