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

void Runtime::spawn_long(std::move_only_function<void()> work) {
  auto threads = long_;
  {
    std::lock_guard hold(threads->mu);
    ++threads->running;
  }
  auto finished = [threads] {
    std::lock_guard hold(threads->mu);
    --threads->running;
    threads->idle.notify_all();
  };
  try {
    std::thread([work = std::move(work), finished]() mutable {
      work();
      // Gone before the count drops: the runtime may go right after.
      work = nullptr;
      finished();
    }).detach();
  } catch (...) {
    finished();
    throw;
  }
}

std::size_t Runtime::long_running() const {
  std::lock_guard hold(long_->mu);
  return long_->running;
}

Runtime::~Runtime() {
  work_.reset();
  io_->stop();
  for (auto& t : workers_) t.join();
  // Long threads post their completions into the context too: like the
  // blocking pool, they end before it goes.
  {
    std::unique_lock hold(long_->mu);
    long_->idle.wait(hold, [&] { return long_->running == 0; });
  }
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
