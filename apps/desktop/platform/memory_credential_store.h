#pragma once
// A CredentialStore in memory, for tests without a Secret Service. It can be
// told to fail every call with a given text.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "apps/desktop/platform/credential_store.h"

namespace brantle::platform {

class MemoryCredentialStore : public CredentialStore {
 public:
  struct Entry {
    std::string label;
    std::string secret;
  };

  std::expected<std::optional<std::string>, CredentialError> read(std::string_view service,
                                                                  std::string_view account) override;
  std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                             std::string_view label, std::string_view secret) override;
  std::expected<void, CredentialError> remove(std::string_view service, std::string_view account) override;

  // Every later call fails with this error; none makes the store work again.
  void fail_with(std::optional<CredentialError> error);
  // The entry as stored (label and raw secret), for tests.
  std::optional<Entry> entry(std::string_view service, std::string_view account) const;
  // Puts raw bytes in place (e.g. a secret that is not UTF-8).
  void put(std::string_view service, std::string_view account, std::string secret);
  // How many reads reached the store.
  int reads() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
  std::optional<CredentialError> failure_;
  int reads_ = 0;
};

}  // namespace brantle::platform
