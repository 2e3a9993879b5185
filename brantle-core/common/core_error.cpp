/*
 * Renders a CoreError as display text by prefixing its message with a phrase chosen by its kind.
 */
#include "brantle-core/common/core_error.h"

#include <fmt/format.h>

namespace brantle {

std::string CoreError::text() const {
  switch (kind) {
    case CoreErrorKind::LocalStorage: return fmt::format("local storage: {}", message);
    case CoreErrorKind::InvalidData: return fmt::format("invalid data: {}", message);
    case CoreErrorKind::PageDocument: return fmt::format("page document: {}", message);
    case CoreErrorKind::NotFound: return fmt::format("not found: {}", message);
    case CoreErrorKind::ReadOnly: return fmt::format("read only: {}", message);
    // Invalid input is shown bare. Not signed in ignores the message, and server answered adds the
    // status, as in "server answered 404: ...".
    case CoreErrorKind::InvalidInput: return message;
    case CoreErrorKind::NetworkPolicy: return fmt::format("not allowed by the network policy: {}", message);
    case CoreErrorKind::Network: return fmt::format("network: {}", message);
    case CoreErrorKind::ServerAnswered: return fmt::format("server answered {}: {}", status, message);
    case CoreErrorKind::NotSignedIn: return "the device is not signed in";
    case CoreErrorKind::Pairing: return fmt::format("pairing: {}", message);
  }
  // Reached only for a value outside the listed enumerators, which then shows the bare message.
  return message;
}

}  // namespace brantle
