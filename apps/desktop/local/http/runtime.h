#pragma once
// The asynchronous runtime of the local server: an io_context served by a
// pool of worker threads (connections, handlers, background tasks) and a
// separate pool for blocking work (file I/O, document saves, processes),
// reached through run_blocking.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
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

 private:
  boost::asio::thread_pool blocking_;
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

// Calls fn() on the blocking pool and resumes the awaiting coroutine on its
// own executor with the result:
//   auto saved = co_await run_blocking(state->runtime, [=] { return store->save_doc_update(id, bytes); });
// An exception thrown by fn comes back as a LocalStorage error value; none
// reaches the caller.
template <typename F>
boost::asio::awaitable<BlockingResult<std::invoke_result_t<F&>>> run_blocking(Runtime& runtime, F fn) {
  using R = BlockingResult<std::invoke_result_t<F&>>;
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&runtime](auto handler, F f) {
        asio::post(runtime.blocking(), [handler = std::move(handler), f = std::move(f)]() mutable {
          R result = [&]() -> R {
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
          }();
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace brantle::local
