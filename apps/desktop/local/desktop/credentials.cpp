/*
 * Keeps the device token in the platform credential store, one entry per service, with the
 * workspace's device id as the account. Loading tries the current service first, then the former
 * one, and copies a token found only there forward. Saving requires valid UTF-8 within the UTF-16
 * length limit before it writes. Deleting removes the entries under both services. The AppState
 * overloads pass through to these; without a credential store, loading gives none, saving fails
 * and deleting does nothing.
 */
#include "apps/desktop/local/desktop/credentials.h"

#include <fmt/format.h>

#include "apps/desktop/local/app_state.h"
#include "brantle-core/store/store.h"

namespace brantle::local {

namespace {

// The platform limit is 2560 bytes of UTF-16: count the token's code units.
constexpr std::size_t kMaxUtf16Units = 1280;

// UTF-16 code units of UTF-8 text, or none when it is not valid UTF-8.
std::optional<std::size_t> utf16_units(std::string_view text) {
  // Decodes each UTF-8 sequence and counts two units for code points at 0x10000 and above, one
  // otherwise. Example: "é" (C3 A9) counts 1; a four-byte sequence counts 2.
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 0xxxxxxx, 110xxxxx, 1110xxxx, 11110xxx. A stray
    // continuation byte or F8 and above gives 0 and rejects the text.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) return std::nullopt;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by length, this is the smallest code point that length may encode. Example: C0 80
    // decodes to 0, below 0x80, and is rejected as overlong. Surrogate values are rejected as
    // well.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

std::string storage_text(const platform::CredentialError& e) {
  if (e.kind == platform::CredentialError::Kind::Unavailable) {
    return "Couldn't access platform secure storage: " + e.message;
  }
  return "Platform secure storage failure: " + e.message;
}

// The secret as a token: none when missing, unreadable or not UTF-8 text.
std::optional<std::string> read_token(const CredentialEntry& entry) {
  // A failed read and a missing secret both read as no token.
  auto secret = entry.store->read(entry.service, entry.account);
  if (!secret || !*secret) return std::nullopt;
  // A secret that is not valid UTF-8 counts as absent rather than as an error.
  if (!utf16_units(**secret)) return std::nullopt;
  return std::move(**secret);
}

}  // namespace

// Only reads workspace_info; the credential store is not touched until the entry is used.
std::expected<CredentialEntry, std::string> credential_entry(Store& store, platform::CredentialStore& credentials,
                                                             std::string_view service) {
  auto info = store.workspace_info();
  if (!info) return std::unexpected(info.error().text());
  return CredentialEntry{&credentials, std::string(service), info->device_id.to_string()};
}

std::optional<std::string> load_credential(Store& store, platform::CredentialStore& credentials) {
  auto current = credential_entry(store, credentials, kCredentialService);
  if (!current) return std::nullopt;
  if (auto token = read_token(*current)) return token;
  auto former = credential_entry(store, credentials, kFormerCredentialService);
  if (!former) return std::nullopt;
  auto token = read_token(*former);
  if (!token) return std::nullopt;
  // Carried over to the current service; a failed copy is read again next time.
  (void)save_credential(store, credentials, *token);
  return token;
}

std::expected<void, std::string> save_credential(Store& store, platform::CredentialStore& credentials,
                                                 std::string_view token) {
  auto entry = credential_entry(store, credentials, kCredentialService);
  if (!entry) return std::unexpected(entry.error());
  auto units = utf16_units(token);
  if (!units) return std::unexpected("Platform secure storage failure: the token is not valid UTF-8 text");
  if (*units > kMaxUtf16Units) {
    return std::unexpected(fmt::format("Attribute '{}' is longer than platform limit of {} chars",
                                       "password encoded as UTF-16", kMaxUtf16Units * 2));
  }
  // The label has the form "<device id>.<service>".
  auto written = credentials.write(entry->service, entry->account, entry->label(), token);
  if (!written) return std::unexpected(storage_text(written.error()));
  return {};
}

void delete_credentials(Store& store, platform::CredentialStore& credentials) {
  // Each service is handled on its own: a failing entry lookup skips that service, and remove's
  // outcome is ignored.
  for (auto service : {kCredentialService, kFormerCredentialService}) {
    auto entry = credential_entry(store, credentials, service);
    if (!entry) continue;
    (void)credentials.remove(entry->service, entry->account);
  }
}

std::optional<std::string> load_credential(AppState& state) {
  if (!state.credentials) return std::nullopt;
  return load_credential(*state.store, *state.credentials);
}

std::expected<void, std::string> save_credential(AppState& state, std::string_view token) {
  // Without a credential store, saving fails with text; loading and deleting quietly give nothing.
  if (!state.credentials) {
    return std::unexpected("Couldn't access platform secure storage: no credential store");
  }
  return save_credential(*state.store, *state.credentials, token);
}

void delete_credentials(AppState& state) {
  if (state.credentials) delete_credentials(*state.store, *state.credentials);
}

}  // namespace brantle::local
