#pragma once
// The one error value of the store and the server client.

#include <cstdint>
#include <expected>
#include <string>

namespace brantle {

// Kinds in their fixed order; the order matters to callers that map them.
enum class CoreErrorKind {
  LocalStorage,
  InvalidData,
  PageDocument,
  NotFound,
  ReadOnly,
  InvalidInput,
  NetworkPolicy,
  Network,
  ServerAnswered,
  NotSignedIn,
  Pairing,
};

struct CoreError {
  CoreErrorKind kind = CoreErrorKind::LocalStorage;
  std::string message;
  // Only for ServerAnswered: the server's HTTP status.
  std::uint16_t status = 0;

  // The display text, e.g. "local storage: database is locked".
  std::string text() const;

  static CoreError local_storage(std::string m) { return {CoreErrorKind::LocalStorage, std::move(m), 0}; }
  static CoreError invalid_data(std::string m) { return {CoreErrorKind::InvalidData, std::move(m), 0}; }
  static CoreError page_document(std::string m) { return {CoreErrorKind::PageDocument, std::move(m), 0}; }
  static CoreError not_found(std::string m) { return {CoreErrorKind::NotFound, std::move(m), 0}; }
  static CoreError read_only(std::string m) { return {CoreErrorKind::ReadOnly, std::move(m), 0}; }
  static CoreError invalid_input(std::string m) { return {CoreErrorKind::InvalidInput, std::move(m), 0}; }
  static CoreError network_policy(std::string m) { return {CoreErrorKind::NetworkPolicy, std::move(m), 0}; }
  static CoreError network(std::string m) { return {CoreErrorKind::Network, std::move(m), 0}; }
  static CoreError server_answered(std::uint16_t st, std::string m) {
    return {CoreErrorKind::ServerAnswered, std::move(m), st};
  }
  static CoreError not_signed_in() { return {CoreErrorKind::NotSignedIn, {}, 0}; }
  static CoreError pairing(std::string m) { return {CoreErrorKind::Pairing, std::move(m), 0}; }
};

template <typename T>
using CoreResult = std::expected<T, CoreError>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

}  // namespace brantle
