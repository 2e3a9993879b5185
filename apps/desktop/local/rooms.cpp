#include "apps/desktop/local/rooms.h"

#include "apps/desktop/local/app_state.h"

namespace brantle::local {

void reset_room(AppState& state, const Uuid& page_id) {
  std::lock_guard lock(state.rooms_mu);
  state.rooms.erase(page_id);
}

}  // namespace brantle::local
