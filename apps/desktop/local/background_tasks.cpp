#include "apps/desktop/local/background_tasks.h"

namespace brantle::local {

boost::asio::awaitable<void> sync_loop(std::shared_ptr<AppState>) { co_return; }
boost::asio::awaitable<void> watch_updates(std::shared_ptr<AppState>) { co_return; }

}  // namespace brantle::local
