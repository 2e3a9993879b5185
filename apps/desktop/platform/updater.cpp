// The update service's settings, versions, manifest and check.

#include "apps/desktop/platform/updater.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/local/env.h"
#include "apps/desktop/platform/update_transfer.h"
#include "brantle-core/client/server_address.h"

#ifndef BRANTLE_UPDATE_ENDPOINT
#error "BRANTLE_UPDATE_ENDPOINT comes from the build (cmake/parts/updater.cmake)"
#endif
#ifndef BRANTLE_UPDATE_PUBKEY
#error "BRANTLE_UPDATE_PUBKEY comes from the build (cmake/parts/updater.cmake)"
#endif

namespace brantle::platform {
namespace {

// The manifest download stops at 1 MiB (1 << 20 bytes), the limit check_for_update passes to
// fetch_text.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;
// check_for_update puts this prefix on fetch and manifest failures, but not on failures of the
// endpoint setting.
constexpr std::string_view kCheckFailed = "Unable to check for updates: ";

// Guards test_key, which set_test_update_pubkey writes and updater_settings reads.
std::mutex test_key_mu;
// Holds the base64 of the test tool's key file once set_test_update_pubkey has accepted it; while
// empty, the built-in key is used.
std::optional<std::string> test_key;

// A text that does not parse fails with the URL parser's own message; a parsed URL with any scheme
// other than https gets the fixed message. Used for the endpoint and for each package url.
std::expected<void, std::string> require_https(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->scheme != "https") return std::unexpected(std::string("the update address must use https"));
  return {};
}

// True only for a nonempty run of ASCII digits; a sign, a space or a dot makes it false.
bool numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Worked: "10" gives 10 and "0" gives 0, while "010", "" and "1a" give none. The 18-digit cap
// keeps the value below 10^18, so the loop cannot overflow 64 bits.
std::optional<std::uint64_t> number_part(std::string_view s) {
  // No leading zeros, and small enough to compare as a number.
  if (!numeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Pre-release and build identifiers are ASCII letters, digits and hyphens, at least one of them,
// so the empty identifier in "rc..1" fails.
bool identifier(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
                           std::string_view::npos;
}

// Always yields at least one part and keeps empty ones: "1.2.3" gives three parts, "" gives one
// empty part, and "1..2" or "1.2." yield an empty part that the later checks refuse.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

// ---- Settings

UpdaterSettings updater_settings() {
  UpdaterSettings s{BRANTLE_UPDATE_ENDPOINT, BRANTLE_UPDATE_PUBKEY};
  std::lock_guard hold(test_key_mu);
  // Once set, the test key replaces only the key; the endpoint stays the built-in one.
  if (test_key) s.pubkey = *test_key;
  return s;
}

std::expected<void, std::string> set_test_update_pubkey(const std::filesystem::path& key_file) {
  std::ifstream in(key_file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read the update key {}", key_file.string()));
  // The file's bytes are taken whole, comment line and key line, and stored as their base64, the
  // same form as the built-in key.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The encoded length counts the terminating NUL that sodium_bin2base64 writes, so the string is
  // sized with room for it and then cut back at that NUL.
  std::string encoded(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(std::strlen(encoded.c_str()));
  // The key must parse before it is stored, so a bad file leaves the key used until then in place.
  if (auto key = parse_public_key(encoded); !key) return std::unexpected(key.error());
  std::lock_guard hold(test_key_mu);
  test_key = std::move(encoded);
  return {};
}

std::expected<void, std::string> check_updater_settings() {
  auto s = updater_settings();
  // The key is checked before the endpoint, so when both are wrong the key's error is the one
  // returned.
  if (auto key = parse_public_key(s.pubkey); !key) return std::unexpected(key.error());
  return require_https(s.endpoint);
}

std::expected<std::string, std::string> update_endpoint(const UpdaterSettings& settings) {
  std::string url = settings.endpoint;
  // The environment variable overrides the configured address but still has to pass the https
  // check.
  if (auto env = local::env_var("BRANTLE_DESKTOP_UPDATE_URL")) url = *env;
  if (auto ok = require_https(url); !ok) return std::unexpected(ok.error());
  return url;
}

// ---- Versions

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& o) const {
  // Major, minor and patch decide first, as numbers: 1.10.0 ranks above 1.9.0.
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
  // A release ranks above its pre-releases.
  if (pre.empty() || o.pre.empty()) return pre.empty() <=> o.pre.empty();
  // Both sides have pre-releases: identifiers are compared pairwise, up to the shorter list.
  for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
    bool a_num = numeric(pre[i]), b_num = numeric(o.pre[i]);
    if (a_num && b_num) {
      // Compare numbers by length first: no leading zeros, so that is size.
      if (auto c = pre[i].size() <=> o.pre[i].size(); c != 0) return c;
      // At equal length, digit strings compare as text the same way they do as numbers: rc.12 is
      // below rc.19, and rc.2 is below rc.11 by length already.
      if (auto c = pre[i].compare(o.pre[i]) <=> 0; c != 0) return c;
    } else if (a_num != b_num) {
      // A numeric identifier ranks below an alphanumeric one, so 1.0.0-alpha.1 is below
      // 1.0.0-alpha.beta.
      return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = pre[i].compare(o.pre[i]) <=> 0; c != 0) {
      // Alphanumeric identifiers compare bytewise in ASCII order, so uppercase letters sort before
      // lowercase ones.
      return c;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return pre.size() <=> o.pre.size();
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  // Build metadata is cut off first, so a hyphen inside it, as in 1.0.0+build-7, is not taken for
  // a pre-release; its identifiers are checked but not kept.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemanticVersion v;
  // The first hyphen starts the pre-release, and later hyphens belong to identifiers, so
  // 1.2.3-rc-1 has the single identifier rc-1.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // Numeric identifiers with a leading zero, such as "rc.01", are refused; the length-first
      // comparison depends on that.
      if (!identifier(id) || (numeric(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number_part(core[0]), minor = number_part(core[1]), patch = number_part(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// ---- Manifest

std::expected<std::optional<PendingUpdate>, std::string> read_manifest(std::string_view body,
                                                                       std::string_view running,
                                                                       std::string_view platform) {
  // Parsing without exceptions: invalid JSON comes back as a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(std::string("the manifest is not a JSON object"));
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) {
    return std::unexpected(std::string("the manifest has no version"));
  }
  // Kept as the manifest spells it for PendingUpdate; only the parsed form is compared.
  const auto& offered_text = version->get_ref<const std::string&>();
  auto offered = parse_semantic_version(offered_text);
  if (!offered) return std::unexpected(fmt::format("the manifest's version {} is not a semantic version", offered_text));
  auto current = parse_semantic_version(running);
  if (!current) return std::unexpected(fmt::format("the running version {} is not a semantic version", running));

  // A missing or non-object "platforms" ends in the same "no package" error as a missing platform
  // key.
  auto platforms = doc.find("platforms");
  const nlohmann::json* entry = nullptr;
  if (platforms != doc.end() && platforms->is_object()) {
    if (auto it = platforms->find(std::string(platform)); it != platforms->end()) entry = &*it;
  }
  if (!entry || !entry->is_object()) {
    return std::unexpected(fmt::format("the manifest has no package for {}", platform));
  }
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string()) {
    return std::unexpected(fmt::format("the manifest's {} package has no url", platform));
  }
  if (auto ok = require_https(url->get_ref<const std::string&>()); !ok) return std::unexpected(ok.error());
  if (signature == entry->end() || !signature->is_string()) {
    return std::unexpected(fmt::format("the manifest's {} package has no signature", platform));
  }
  if (auto sig = parse_signature(signature->get_ref<const std::string&>()); !sig) return std::unexpected(sig.error());

  // Every field is validated before the versions are compared, so a broken manifest fails even
  // when it offers nothing new. An equal version is not newer and yields an empty optional.
  if (!(*offered > *current)) return std::optional<PendingUpdate>{};
  PendingUpdate update;
  update.info.version = offered_text;
  // notes and pub_date are optional; values that are not strings are skipped, not refused.
  if (auto notes = doc.find("notes"); notes != doc.end() && notes->is_string()) update.info.notes = notes->get<std::string>();
  if (auto date = doc.find("pub_date"); date != doc.end() && date->is_string()) update.info.date = date->get<std::string>();
  update.url = url->get<std::string>();
  update.signature = signature->get<std::string>();
  return update;
}

std::expected<std::optional<PendingUpdate>, std::string> check_for_update(const UpdaterSettings& settings,
                                                                          std::string_view running,
                                                                          std::string_view platform) {
  auto endpoint = update_endpoint(settings);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto body = fetch_text(*endpoint, kMaxManifestBytes);
  // Fetch and manifest failures get the prefix, while endpoint failures above came back without
  // it.
  if (!body) return std::unexpected(std::string(kCheckFailed) + body.error());
  auto found = read_manifest(*body, running, platform);
  if (!found) return std::unexpected(std::string(kCheckFailed) + found.error());
  return found;
}

}  // namespace brantle::platform
