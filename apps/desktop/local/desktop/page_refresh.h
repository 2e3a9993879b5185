#pragma once
// Opening a page that came from the server without its document: the
// document is fetched once, within a deadline, when the workspace is
// connected, signed in and online. Nothing of it is ever shown as an error:
// the page is answered from the store as it then stands.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "brantle-core/common/uuid.h"

namespace brantle::local {

struct AppState;

boost::asio::awaitable<void> refresh_page_document(std::shared_ptr<AppState> state, Uuid page_id);

}  // namespace brantle::local
