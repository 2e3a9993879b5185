#pragma once
// Error value returned by every fallible ycrdt operation.
#include <string>

namespace ycrdt {

// A failure with a human-readable reason; no exception leaves the library.
struct Error {
  std::string message;
};

}  // namespace ycrdt
