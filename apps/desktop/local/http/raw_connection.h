#pragma once
// The accepted connection behind an HttpRequest, for the one kind of handler
// that takes a connection over: the WebSocket upgrade. Includes Beast, so
// only the server and the document socket include it.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace brantle::local {

struct RawConnection {
  // The handler may move the stream out (and then must answer with a
  // detached HttpResponse); it runs on the connection's own strand, which
  // the stream keeps. Bytes already read past the request are in buffer.
  boost::beast::tcp_stream& stream;
  boost::beast::flat_buffer& buffer;
  // The request as Beast holds it, body included.
  boost::beast::http::request<boost::beast::http::string_body>& request;
};

}  // namespace brantle::local
