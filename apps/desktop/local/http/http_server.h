#pragma once
// The HTTP/1.1 server task of the local server.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "apps/desktop/local/http/router.h"

namespace brantle::local {

// Serves HTTP on the bound listener until it is closed, one task per
// accepted connection. Serving that ends with an error writes
// "local server stopped: {}" to standard error; nothing restarts it.
boost::asio::awaitable<void> local_server_task(boost::asio::ip::tcp::acceptor listener,
                                               std::shared_ptr<const Router> router);

}  // namespace brantle::local
