#pragma once
// The asynchronous runtime of the local server: an io_context served by a
// pool of worker threads (connections, handlers, background tasks) and a
// separate pool for blocking work (file I/O, document saves, processes).

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <thread>
#include <vector>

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

}  // namespace brantle::local
