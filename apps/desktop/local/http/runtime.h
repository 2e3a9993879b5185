#pragma once
// The asynchronous runtime of the local server: an io_context served by a
// pool of worker threads (connections, handlers, background tasks), a
// separate pool for short blocking work (file I/O, document saves,
// processes), reached through run_blocking, and a thread of its own for each
// long transfer (run_long), so that downloads never hold the pool.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "brantle-core/common/core_error.h"

namespace brantle::local {

class Runtime {
 public:
  // `threads` 0 means one per core, at least two.
  explicit Runtime(unsigned threads = 0);
  // Stops the workers and releases every pending task.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return *io_; }
  boost::asio::io_context::executor_type executor() { return io_->get_executor(); }
  boost::asio::thread_pool& blocking() { return blocking_; }

  // Runs `work` on a new thread of its own. The destructor waits for every
  // such thread, as it waits for the blocking pool. Throws std::system_error
  // when no thread can be made.
  void spawn_long(std::move_only_function<void()> work);
  // Long threads running now.
  std::size_t long_running() const;

 private:
  struct LongThreads {
    mutable std::mutex mu;
    std::condition_variable idle;
    std::size_t running = 0;
  };
  boost::asio::thread_pool blocking_;
  // Shared with the threads, so the last one may finish after the wait.
  std::shared_ptr<LongThreads> long_ = std::make_shared<LongThreads>();
  std::optional<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

namespace detail {
template <typename R>
struct BlockingValue {
  using type = R;
};
template <typename T>
struct BlockingValue<CoreResult<T>> {
  using type = T;
};
}  // namespace detail

// What run_blocking gives for a function returning R: R itself when it is a
// CoreResult already, else CoreResult<R>.
template <typename R>
using BlockingResult = CoreResult<typename detail::BlockingValue<R>::type>;

namespace detail {
// Starts `task` (a void() callable) where `launch` puts it, and resumes the
// awaiting coroutine on its own executor with fn's result.
template <typename F, typename Launch>
boost::asio::awaitable<BlockingResult<std::invoke_result_t<F&>>> run_elsewhere(Launch launch, F fn) {
  using R = BlockingResult<std::invoke_result_t<F&>>;
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [launch = std::move(launch)](auto handler, F f) mutable {
        auto call = [](F& f) -> R {
          try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
              f();
              return {};
            } else {
              return f();
            }
          } catch (const std::exception& e) {
            return fail(CoreError::local_storage(e.what()));
          } catch (...) {
            return fail(CoreError::local_storage("unknown failure in blocking work"));
          }
        };
        auto ex = asio::get_associated_executor(handler);
        auto task = [handler = std::move(handler), f = std::move(f), call, ex]() mutable {
          R result = call(f);
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        };
        launch(std::move(task));
      },
      asio::use_awaitable, std::move(fn));
}
}  // namespace detail

// Calls fn() on the blocking pool and resumes the awaiting coroutine on its
// own executor with the result:
//   auto saved = co_await run_blocking(state->runtime, [=] { return store->save_doc_update(id, bytes); });
// An exception thrown by fn comes back as a LocalStorage error value; none
// reaches the caller. For short work only: the pool has four threads.
template <typename F>
boost::asio::awaitable<BlockingResult<std::invoke_result_t<F&>>> run_blocking(Runtime& runtime, F fn) {
  return detail::run_elsewhere(
      [&runtime](auto task) { boost::asio::post(runtime.blocking(), std::move(task)); }, std::move(fn));
}

// As run_blocking, but on a thread of its own: for work that may take
// minutes (a download, a stalled transfer). When no thread can be made the
// blocking pool runs it after all, rather than not at all.
template <typename F>
boost::asio::awaitable<BlockingResult<std::invoke_result_t<F&>>> run_long(Runtime& runtime, F fn) {
  return detail::run_elsewhere(
      [&runtime](auto task) {
        auto shared = std::make_shared<decltype(task)>(std::move(task));
        try {
          runtime.spawn_long([shared] { (*shared)(); });
        } catch (const std::exception&) {
          boost::asio::post(runtime.blocking(), [shared] { (*shared)(); });
        }
      },
      std::move(fn));
}

}  // namespace brantle::local
