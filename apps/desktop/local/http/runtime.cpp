#include "apps/desktop/local/http/runtime.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace brantle::local {
namespace {

// Serves the context until it is stopped. An exception thrown by a
// completion handler (a library that throws inside a read, say) ends that
// handler only: the worker says so in one line and goes on serving.
void serve(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "local server: a task failed and was dropped: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "local server: a task failed and was dropped\n");
    }
  }
}

}  // namespace

Runtime::Runtime(unsigned threads) : blocking_(4) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  io_.emplace();
  work_.emplace(io_->get_executor());
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { serve(*io_); });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_->stop();
  for (auto& t : workers_) t.join();
  // The blocking pool drains before the context goes: its tasks post their
  // completions into the context, which must still exist (stopped, so they
  // only queue) and must not be tearing down its strands meanwhile.
  blocking_.join();
  // Destroying the context destroys the tasks still pending (connections,
  // background tasks and the completions just queued) with no other thread
  // left to touch it.
  io_.reset();
  blocking_.stop();
}

}  // namespace brantle::local
