#pragma once
// The request body of a streaming route, read by its handler piece by piece
// instead of whole before the handler runs (uploads of up to 100 MiB). Only
// http_server.cpp implements it, so handlers stay free of Beast.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace brantle::local {

struct BodyChunk {
  enum class Kind {
    Data,      // `data` holds the next bytes (valid until the next read)
    End,       // the body is complete
    TooLarge,  // the body goes on past the route's limit; every byte up to it was delivered
    Failed,    // the connection broke or stalled; the reply cannot be relied on to arrive
  };
  Kind kind = Kind::End;
  std::string_view data;
};

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next piece. After End, TooLarge or Failed every further read gives
  // the same kind again. A client that asked for "100 Continue" gets it on
  // the first read, so a handler that refuses first never receives the body.
  virtual boost::asio::awaitable<BodyChunk> read() = 0;
  // The declared Content-Length, when there is one.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // The most the handler will be given.
  virtual std::uint64_t limit() const = 0;
};

}  // namespace brantle::local
