#include "apps/desktop/local/runtime.h"

#include <algorithm>

namespace brantle::local {

Runtime::Runtime(unsigned threads) : blocking_(4) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  work_.emplace(io_.get_executor());
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  blocking_.stop();
  blocking_.join();
  // Destroy the tasks still pending (connections, background tasks) now,
  // while everything they refer to still exists.
  io_.restart();
  io_.poll();
}

}  // namespace brantle::local
