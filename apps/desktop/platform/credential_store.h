#pragma once
// CredentialStore: the system's secure storage of secrets, one entry per
// service and account (the device token). The Linux store is the Secret
// Service (secret_service_credentials.h); tests that cannot reach one use
// MemoryCredentialStore. The calls may block (D-Bus): run them off the
// runtime's worker threads.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brantle::platform {

struct CredentialError {
  enum class Kind {
    Unavailable,  // no session bus, no secret service, locked or missing collection
    Failure,      // any other failure of the secure storage
  };
  Kind kind = Kind::Failure;
  std::string message;  // the storage's own text; never holds the secret
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret's bytes as stored; none when there is no entry.
  virtual std::expected<std::optional<std::string>, CredentialError> read(std::string_view service,
                                                                          std::string_view account) = 0;
  // Creates the entry or replaces its secret; `label` is what users see.
  virtual std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                                     std::string_view label, std::string_view secret) = 0;
  // Removes the entry; an absent entry is no failure.
  virtual std::expected<void, CredentialError> remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace brantle::platform
