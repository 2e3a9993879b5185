#include "apps/desktop/local/runtime.h"

#include <algorithm>

namespace brantle::local {

Runtime::Runtime(unsigned threads) : blocking_(4) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  io_.emplace();
  work_.emplace(io_->get_executor());
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { io_->run(); });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_->stop();
  for (auto& t : workers_) t.join();
  // Destroying the context destroys the tasks still pending (connections,
  // background tasks) while the blocking pool they may refer to still exists.
  io_.reset();
  blocking_.stop();
  blocking_.join();
}

}  // namespace brantle::local
