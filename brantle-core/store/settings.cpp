/*
 * Converts Settings to and from the JSON stored under meta "settings", saves them after checking
 * the attachment cap, and decides from the current connection kind and the settings whether sync
 * or attachment transfer may run now. When no settings row exists, reads return the defaults.
 */
#include "brantle-core/store/settings.h"

#include "brantle-core/common/json.h"
#include "brantle-core/store/store_internal.h"

namespace brantle {

// The switch names every enumerator. The trailing return answers "wifi_only" for a value outside
// the enum.
const char* network_text(SyncNetwork n) {
  switch (n) {
    case SyncNetwork::WifiOnly: return "wifi_only";
    case SyncNetwork::WifiAndCellular: return "wifi_and_cellular";
    case SyncNetwork::Manual: return "manual";
  }
  return "wifi_only";
}

std::optional<SyncNetwork> parse_network(std::string_view text) {
  if (text == "wifi_only") return SyncNetwork::WifiOnly;
  if (text == "wifi_and_cellular") return SyncNetwork::WifiAndCellular;
  if (text == "manual") return SyncNetwork::Manual;
  return std::nullopt;
}

std::string settings_to_json(const Settings& s) {
  // OrderedJson keeps insertion order, so the keys are written in the order of these assignments.
  OrderedJson j = OrderedJson::object();
  j["network"] = network_text(s.network);
  j["attachments_wifi_only"] = s.attachments_wifi_only;
  j["attachment_cap_bytes"] = s.attachment_cap_bytes;
  j["offline_whole_workspace"] = s.offline_whole_workspace;
  return json_dump(j);
}

CoreResult<Settings> settings_from_json(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return fail(CoreError::invalid_data("settings: expected an object"));
  // Each key is looked up, then checked for type, and a missing key and a wrong type get separate
  // messages naming the key.
  auto need = [&](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  Settings s;
  const Json* network = need("network");
  if (!network) return fail(CoreError::invalid_data("settings: missing field `network`"));
  if (!network->is_string()) return fail(CoreError::invalid_data("settings: `network` must be a string"));
  auto n = parse_network(network->get_ref<const std::string&>());
  if (!n) {
    return fail(CoreError::invalid_data("settings: unknown variant `" + network->get<std::string>() +
                                        "`, expected one of `wifi_only`, `wifi_and_cellular`, `manual`"));
  }
  s.network = *n;
  const Json* wifi = need("attachments_wifi_only");
  if (!wifi) return fail(CoreError::invalid_data("settings: missing field `attachments_wifi_only`"));
  if (!wifi->is_boolean()) return fail(CoreError::invalid_data("settings: `attachments_wifi_only` must be a boolean"));
  s.attachments_wifi_only = wifi->get<bool>();
  const Json* cap = need("attachment_cap_bytes");
  if (!cap) return fail(CoreError::invalid_data("settings: missing field `attachment_cap_bytes`"));
  // Accepts a non-negative integer stored either signed or unsigned. For example, -1 and 1.5 both
  // fail. Reading does not apply the 50 MB minimum that save_settings checks, so a stored 0 loads
  // as 0.
  if (cap->is_number_unsigned()) {
    s.attachment_cap_bytes = cap->get<std::uint64_t>();
  } else if (cap->is_number_integer() && cap->get<std::int64_t>() >= 0) {
    s.attachment_cap_bytes = static_cast<std::uint64_t>(cap->get<std::int64_t>());
  } else {
    return fail(CoreError::invalid_data("settings: `attachment_cap_bytes` must be a non-negative 64-bit integer"));
  }
  const Json* offline = need("offline_whole_workspace");
  if (!offline) return fail(CoreError::invalid_data("settings: missing field `offline_whole_workspace`"));
  if (!offline->is_boolean()) {
    return fail(CoreError::invalid_data("settings: `offline_whole_workspace` must be a boolean"));
  }
  s.offline_whole_workspace = offline->get<bool>();
  return s;
}

CoreResult<Settings> store::read_settings(Connection& conn) {
  auto v = get_meta(conn, "settings");
  if (!v) return fail(v.error());
  // No row gives the defaults: WifiOnly, attachments on Wi-Fi only, and a 2 GiB cap.
  if (!v->has_value()) return Settings{};
  return settings_from_json(**v);
}

CoreResult<Settings> load_settings(Store& store) {
  return store::read_only(store, [](store::Connection& conn) { return store::read_settings(conn); });
}

CoreResult<void> Store::save_settings(const Settings& s) {
  if (s.attachment_cap_bytes < kMinAttachmentCap) {
    return fail(CoreError::invalid_input("the attachment cap must be at least 50 MB"));
  }
  std::string text = settings_to_json(s);
  return store::write(*this, [&](store::Connection& conn) { return store::set_meta(conn, "settings", text); });
}

// Offline refuses even a forced sync, and forcing otherwise skips reading the settings. Unforced,
// WifiOnly on a metered connection gives false, and Manual gives false, so Manual syncs only when
// forced.
CoreResult<bool> may_sync_now(Store& store, bool forced) {
  ConnectionKind kind = store.connection_kind();
  if (kind == ConnectionKind::Offline) return false;
  if (forced) return true;
  auto s = load_settings(store);
  if (!s) return fail(s.error());
  switch (s->network) {
    case SyncNetwork::WifiOnly: return kind == ConnectionKind::Unmetered;
    case SyncNetwork::WifiAndCellular: return true;
    case SyncNetwork::Manual: return false;
  }
  return false;
}

// An unmetered connection always allows transfer, whatever the settings. On any other connection
// that is not offline, only attachments_wifi_only decides, and the network setting is not read.
CoreResult<bool> attachments_allowed_now(Store& store) {
  ConnectionKind kind = store.connection_kind();
  if (kind == ConnectionKind::Offline) return false;
  if (kind == ConnectionKind::Unmetered) return true;
  auto s = load_settings(store);
  if (!s) return fail(s.error());
  return !s->attachments_wifi_only;
}

}  // namespace brantle
