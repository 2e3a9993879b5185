#pragma once
// One open WebSocket of a page document: sends the stored document and the
// presence, then relays room events to the editor and saves the editor's
// updates, until either side ends it. Beast stays in the source file.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "apps/desktop/local/http/http.h"
#include "apps/desktop/local/documents/rooms.h"
#include "brantle-core/common/uuid.h"

namespace brantle::local {

struct AppState;

// The most a client message (and so any one frame) may hold.
inline constexpr std::size_t kDocSocketMessageLimit = 524'288;

// Takes the upgraded connection's stream over (it stays on its
// connection's strand), completes the WebSocket handshake and starts the
// session, which sends `first` as the whole document. Returns once the
// session runs (or the handshake failed); the caller answers with a
// detached HttpResponse either way.
boost::asio::awaitable<void> start_document_session(RawConnection& connection, std::shared_ptr<AppState> state,
                                                    const Uuid& page_id, std::vector<std::uint8_t> first,
                                                    RoomMembership membership, bool can_edit);

}  // namespace brantle::local
