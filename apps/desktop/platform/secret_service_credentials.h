#pragma once
// The CredentialStore of a Linux desktop: the Secret Service (gnome-keyring,
// KWallet, ...) through libsecret. Items carry the string attributes
// `service` and `account` and are matched by these two alone, so an entry
// another tool stored with them is found too; new items go to the default
// (persistent) collection. Every call blocks on D-Bus.

#include "apps/desktop/platform/credential_store.h"

namespace brantle::platform {

class SecretServiceCredentialStore : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, CredentialError> read(std::string_view service,
                                                                  std::string_view account) override;
  std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                             std::string_view label, std::string_view secret) override;
  std::expected<void, CredentialError> remove(std::string_view service, std::string_view account) override;
};

}  // namespace brantle::platform
