/*
 * Keeps credentials in a std::map keyed by the (service, account) pair, each entry holding a label
 * and a secret, with every member taking the one mutex. read, write and remove implement
 * CredentialStore and first check the failure set by fail_with, returning it instead of touching
 * the map. Passing an empty optional to fail_with clears it. entry, put and reads serve tests and
 * ignore that failure.
 */
#include "apps/desktop/platform/memory_credential_store.h"

namespace brantle::platform {

// Short names for the definitions below.
using Memory = MemoryCredentialStore;

namespace {
// Copies both views into owned strings so the pair can serve as a map key; each lookup builds a
// fresh key.
std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}
}  // namespace

std::expected<std::optional<std::string>, CredentialError> Memory::read(std::string_view service,
                                                                                      std::string_view account) {
  std::lock_guard lock(mu_);
  // Counted before the failure check, so reads() includes reads that returned the injected error.
  ++reads_;
  if (failure_) return std::unexpected(*failure_);
  auto it = entries_.find(key(service, account));
  // A missing pair is success with an empty optional, not an error.
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second.secret);
}

std::expected<void, CredentialError> Memory::write(std::string_view service, std::string_view account,
                                                                  std::string_view label, std::string_view secret) {
  std::lock_guard lock(mu_);
  if (failure_) return std::unexpected(*failure_);
  // Replaces any entry for the same pair, label and secret together.
  entries_[key(service, account)] = Entry{std::string(label), std::string(secret)};
  return {};
}

std::expected<void, CredentialError> MemoryCredentialStore::remove(std::string_view service,
                                                                   std::string_view account) {
  std::lock_guard lock(mu_);
  if (failure_) return std::unexpected(*failure_);
  // Erasing a pair that is not there still succeeds.
  entries_.erase(key(service, account));
  return {};
}

void MemoryCredentialStore::fail_with(std::optional<CredentialError> error) {
  std::lock_guard lock(mu_);
  // An empty optional clears the failure, so later calls reach the map again.
  failure_ = std::move(error);
}

std::optional<MemoryCredentialStore::Entry> MemoryCredentialStore::entry(std::string_view service,
                                                                         std::string_view account) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key(service, account));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::put(std::string_view service, std::string_view account, std::string secret) {
  std::lock_guard lock(mu_);
  // Stores an empty label, and like entry and reads() ignores the injected failure.
  entries_[key(service, account)] = Entry{"", std::move(secret)};
}

int MemoryCredentialStore::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace brantle::platform
