#pragma once
// The device token in the system's credential store: one entry per
// workspace database (account = its device id) under the service
// "io.harvo.desktop"; the former service "app.mossa.desktop" is read as a
// fall-back and deleted on sign-out. The token is never cached or logged:
// every user reads it afresh. All calls block (D-Bus): run them on the
// blocking pool.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/platform/credential_store.h"

namespace brantle {
class Store;
}

namespace brantle::local {

struct AppState;

inline constexpr std::string_view kCredentialService = "io.harvo.desktop";
inline constexpr std::string_view kFormerCredentialService = "app.mossa.desktop";

// This workspace's entry under one service.
struct CredentialEntry {
  platform::CredentialStore* store = nullptr;
  std::string service;
  std::string account;  // the device id
  // "<device id>.<service>"
  std::string label() const { return account + "." + service; }
};

// The entry's handle (touches nothing in the credential store); the failure
// text of reading the workspace identity otherwise.
std::expected<CredentialEntry, std::string> credential_entry(Store& store, platform::CredentialStore& credentials,
                                                             std::string_view service);

// The device token, or none: every failure reads as none (a broken keyring
// looks like a signed-out device). A token found only under the former
// service is copied to the current one (the former entry stays).
std::optional<std::string> load_credential(Store& store, platform::CredentialStore& credentials);
std::optional<std::string> load_credential(AppState& state);

// Writes the token under the current service; the failure text otherwise.
std::expected<void, std::string> save_credential(Store& store, platform::CredentialStore& credentials,
                                                 std::string_view token);
std::expected<void, std::string> save_credential(AppState& state, std::string_view token);

// Deletes the entries under both services; every failure is ignored.
void delete_credentials(Store& store, platform::CredentialStore& credentials);
void delete_credentials(AppState& state);

}  // namespace brantle::local
