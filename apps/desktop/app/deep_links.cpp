/*
 * Turns link text into a DeepLinkAction and connects the deep-link service to launches.
 * deep_link_action_of parses the URL, lower-cases the host and splits the path into non-empty
 * segments. For page and database links it percent-decodes the one segment and parses it as a
 * UUID. DeepLinkService keeps the schemes, the current links and the listeners. handle_cli_args
 * turns a second launch's link into a JSON payload for the listeners, and on_deep_link_event reads
 * that payload back with read_deep_link_payload and runs its first action.
 */
#include "apps/desktop/app/deep_links.h"

#include <algorithm>

#include "apps/desktop/app/window.h"
#include "brantle-core/client/server_address.h"
#include "brantle-core/common/json.h"
#include "brantle-core/common/uuid.h"

namespace brantle::desktop {
namespace {

std::string lower_ascii_letters(std::string text) {
  for (char& c : text) {
    // Only ASCII A-Z is changed; other bytes, UTF-8 included, pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Browsers hand links over with "{" and "}" percent-encoded; the id is
// read from the decoded text.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A % is decoded only when two hex digits follow: "%7B" becomes "{", while "%7" at the end or
    // "%zz" is copied as is. A decoded byte is not scanned again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Empty parts are dropped: "/a//b/" gives {"a","b"}, and "" or "/" gives no segments.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::optional<DeepLinkAction> deep_link_action_of(std::string_view text) {
  auto url = parse_url(text);
  // The mossa scheme is accepted here even though is_link checks only the service's configured
  // schemes.
  if (!url || (url->scheme != kLinkScheme && url->scheme != "mossa")) return std::nullopt;
  const std::string host = lower_ascii_letters(url->host.value_or(""));
  const auto parts = segments(url->path);
  if ((host.empty() || host == "open") && parts.empty()) return DeepLinkAction::open();
  if (host == "new" && parts.empty()) return DeepLinkAction::make_new();
  if ((host == "page" || host == "database") && parts.size() == 1) {
    // Only the parsed id goes on: the route is rendered from it, never
    // copied from the link, since it ends up inside a script.
    auto id = Uuid::parse(percent_decode(parts.front()));
    if (!id) return std::nullopt;
    return host == "page" ? DeepLinkAction::page(*id) : DeepLinkAction::database(*id);
  }
  return std::nullopt;
}

std::optional<DeepLinkAction> deep_link_action(const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    // Links without an action are skipped; the first one that has an action wins.
    if (auto action = deep_link_action_of(url)) return action;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> read_deep_link_payload(std::string_view payload) {
  auto value = parse_json_strict(payload);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& element : *value) {
    // A single non-string or unparsable element voids the whole payload. An empty array yields an
    // empty list, for which deep_link_action finds nothing.
    if (!element.is_string()) return std::nullopt;
    const auto& text = element.get_ref<const std::string&>();
    if (!parse_url(text)) return std::nullopt;
    urls.push_back(text);
  }
  return urls;
}

void on_deep_link_event(const Shell& shell, std::string_view payload) {
  auto urls = read_deep_link_payload(payload);
  if (!urls) return;
  if (auto action = deep_link_action(*urls)) run_deep_link_action(shell, *action);
}

DeepLinkService::DeepLinkService(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

// The scheme must equal a configured one exactly as parse_url returns it.
bool DeepLinkService::is_link(std::string_view arg) const {
  auto url = parse_url(arg);
  return url && std::find(schemes_.begin(), schemes_.end(), url->scheme) != schemes_.end();
}

void DeepLinkService::set_launch_args(const std::vector<std::string>& args) {
  current_.clear();
  // Index 0, the program name, is skipped. Links keep their order and replace any earlier current
  // links.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (is_link(args[i])) current_.push_back(args[i]);
  }
}

std::optional<std::vector<std::string>> DeepLinkService::current() const {
  // No links and no launch arguments look the same to callers.
  if (current_.empty()) return std::nullopt;
  return current_;
}

void DeepLinkService::listen(Listener listener) { listeners_.push_back(std::move(listener)); }

void DeepLinkService::handle_cli_args(const std::vector<std::string>& args) {
  // Only "program link" qualifies; any other shape raises nothing and leaves current_ unchanged.
  if (args.size() != 2 || !is_link(args[1])) return;
  current_ = {args[1]};
  // The payload is the one-string JSON array that read_deep_link_payload accepts.
  const std::string payload = json_dump(Json::array({args[1]}));
  for (const auto& listener : listeners_) listener(payload);
}

DeepLinkService& deep_link_service() {
  // A function-local static, built on first use with the default scheme list.
  static DeepLinkService service;
  return service;
}

void on_second_instance(const std::vector<std::string>& args, const std::string& /*cwd*/) {
  // The listeners run inside this call, before the window is brought forward.
  deep_link_service().handle_cli_args(args);
  show_main_window();
}

}  // namespace brantle::desktop
