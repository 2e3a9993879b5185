// Pull benchmark (never run as a test): the test workspace server holds
// 10,000 and then 50,000 pages made by another account; an empty connected
// workspace pulls them.
//
//   bench_pull [10000 50000 ...]
//
// For each size: one sync cycle (server time included) while a reader asks
// GET /api/pages, with changes per second and the reader's latencies; then
// the same pages fetched again into a second empty workspace with each
// page's store transaction timed alone (its hold of the store's lock).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/desktop/credentials.h"
#include "apps/desktop/local/desktop/pull.h"
#include "apps/desktop/local/desktop/sync_cycle.h"
#include "apps/desktop/local/http/runtime.h"
#include "apps/desktop/platform/memory_credential_store.h"
#include "brantle-core/store/ids.h"
#include "local/support.h"
#include "support/test_workspace_server.h"

namespace {

using namespace brantle;
using Clock = std::chrono::steady_clock;

// CPU time (user and system) of the calling thread.
double thread_cpu_ms() {
  // CLOCK_THREAD_CPUTIME_ID counts only this thread's CPU time, so waits and other threads are
  // left out.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The vector is taken by copy, so the caller's samples stay unsorted. The index is rounded: for
// 101 samples, p = 0.99 gives 99.49, read as 99, and p = 1 gives the maximum. An empty set gives
// 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A local server on a four-thread runtime, with its data in a temporary folder and credentials
// kept in memory; the process exits if it cannot start.
struct Server {
  brantle::testing::TempDir tmp;
  std::unique_ptr<local::Runtime> runtime = std::make_unique<local::Runtime>(4);
  std::shared_ptr<local::AppState> state;

  Server() {
    auto started =
        local::start_local_server(*runtime, tmp / "data", std::make_shared<platform::MemoryCredentialStore>());
    if (!started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
      std::exit(1);
    }
    state = *started;
  }
  // The app state is released before the runtime, and both go before the temporary folder is
  // removed.
  ~Server() {
    state.reset();
    runtime.reset();
  }
  brantle::testing::Reply get(const std::string& target) {
    // The cookie carries the token of the local server's own session.
    return brantle::testing::request(state->port, "GET", target, {{"Cookie", "brantle_desktop=" + state->token}});
  }
  // Connected as the account with a fresh device token; the token.
  std::string connect(brantle::testing::TestWorkspaceServer& ts, const brantle::testing::WorkspaceAccount& a) {
    if (!state->store->connect_to_server(ts.url(), *Uuid::parse(a.user_id), a.name, std::nullopt)) std::exit(1);
    auto device = ts.add_device(a.user_id);
    if (!local::save_credential(*state, device.token)) std::exit(1);
    return device.token;
  }
  // The coroutine runs on the runtime, while the caller blocks on the future. The lambda holds f
  // and done by reference, and they live until result.get() returns.
  template <typename T>
  T on_runtime(std::function<boost::asio::awaitable<T>()> f) {
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(
        runtime->executor(),
        [&]() -> boost::asio::awaitable<void> {
          auto work = f();
          done.set_value(co_await std::move(work));
        },
        boost::asio::detached);
    return result.get();
  }
};

// Seeds `n` pages under `root` with several connections at once.
void seed_pages(brantle::testing::TestWorkspaceServer& ts, const std::string& owner, const std::string& root, int n) {
  // Thread t takes pages t, t+6, t+12 and so on; for n = 10, thread 0 makes pages 0 and 6 and
  // thread 3 makes pages 3 and 9. A failed request is printed, and seeding goes on.
  std::vector<std::thread> threads;
  constexpr int kThreads = 6;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < n; i += kThreads) {
        auto r = brantle::testing::TestWorkspaceServer::exchange(
            "POST", ts.url() + "/__control/pages",
            Json{{"owner", owner}, {"parent_id", root}, {"title", "Page " + std::to_string(i)}}.dump());
        if (r.status != 200) std::fprintf(stderr, "seeding answered %ld\n", r.status);
      }
    });
  }
  for (auto& th : threads) th.join();
}

int run_size(int n) {
  brantle::testing::TestWorkspaceServer ts;
  auto reader_account = ts.add_account("bench@example.com", "secret", "Bench");
  auto other = ts.add_account("other@example.com", "secret", "Other");
  std::string root = ts.seed_page(Json{{"owner", other.user_id}, {"title", "Root"}}).value("id", "");
  ts.set_permission(root, reader_account.user_id, 3);
  auto s0 = Clock::now();
  // The root plus n − 1 children make n changes to pull.
  seed_pages(ts, other.user_id, root, n - 1);
  std::printf("\n%d changes: seeded in %.1f s\n", n, ms_since(s0) / 1000);

  // The whole cycle, with a reader of the page list beside it.
  {
    Server server;
    server.connect(ts, reader_account);
    std::atomic<bool> stop{false};
    std::vector<double> reads;
    // Only the reader thread touches reads until it is joined, and the main thread reads it only
    // after the join.
    std::thread reader([&] {
      while (!stop.load()) {
        auto t = Clock::now();
        auto r = server.get("/api/pages");
        reads.push_back(ms_since(t));
        if (r.status != 200) std::fprintf(stderr, "GET /api/pages answered %d\n", r.status);
      }
    });
    auto t0 = Clock::now();
    auto state = server.state;
    // The state pointer is copied into the lambda, so the coroutine holds its own reference.
    auto ran = server.on_runtime<local::SyncResult>([state] { return local::run_sync_cycle(state, true); });
    double total = ms_since(t0);
    stop = true;
    reader.join();
    if (!ran) {
      std::fprintf(stderr, "sync failed: %s\n", ran.error().message.c_str());
      return 1;
    }
    auto listed = state->store->list_pages();
    // −1 stands for a failed listing.
    long long pages = listed ? static_cast<long long>(listed->size()) : -1;
    std::printf("sync cycle: %.0f ms, %.0f changes/s (%lld pages stored); GET /api/pages during it: %zu reads, "
                "p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                total, n / (total / 1000), pages, reads.size(), percentile(reads, 0.5),
                percentile(reads, 0.99), percentile(reads, 1.0));
  }

  // Each page's transaction alone: the requests as the cycle makes them,
  // the apply timed by itself.
  {
    // A second, fresh server, so the same pages are pulled again into an empty workspace.
    Server server;
    auto token = server.connect(ts, reader_account);
    auto client = ServerClient::create(ts.url());
    if (!client) return 1;
    client->token = token;
    Store& store = *server.state->store;
    std::vector<double> apply_ms, request_ms;
    double apply_cpu_ms = 0;
    std::string cursor;
    for (;;) {
      auto t1 = Clock::now();
      // The request time includes the hop onto the runtime and back.
      auto reply = server.on_runtime<CoreResult<Json>>(
          [&]() { return server_call(*client, "GET", local::pull_path(cursor)); });
      request_ms.push_back(ms_since(t1));
      if (!reply) {
        std::fprintf(stderr, "pull failed: %s\n", reply.error().text().c_str());
        return 1;
      }
      auto page = local::read_pull_page(std::move(*reply));
      // The store's clock observes the server's clock before the page is applied, as the cycle
      // does.
      store.clock().observe(page.server_hlc);
      auto t2 = Clock::now();
      // Only the thread that applies the page is measured, so its CPU time can be set against the
      // wall time.
      const double cpu0 = thread_cpu_ms();
      auto applied = store.apply_pull_page(page.changes, 1, page.server_hlc, page.next_cursor);
      apply_ms.push_back(ms_since(t2));
      apply_cpu_ms += thread_cpu_ms() - cpu0;
      if (!applied) {
        std::fprintf(stderr, "apply failed: %s\n", applied.error().text().c_str());
        return 1;
      }
      cursor = page.next_cursor;
      // The loop ends on the first page without more to fetch.
      if (!page.has_more) break;
    }
    std::printf("%zu pages of 500: store transaction p50 %.1f ms, p99 %.1f ms, max %.1f ms (sum %.0f ms, of it "
                "%.0f ms CPU of the applying thread); request p50 %.1f ms, p99 %.1f ms\n",
                apply_ms.size(), percentile(apply_ms, 0.5), percentile(apply_ms, 0.99), percentile(apply_ms, 1.0),
                [&] {
                  double s = 0;
                  for (double v : apply_ms) s += v;
                  return s;
                }(),
                apply_cpu_ms, percentile(request_ms, 0.5), percentile(request_ms, 0.99));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  // std::atoi gives 0 for text that is not a number, so such an argument fails the n < 2 check
  // below and prints the usage.
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10'000, 50'000};
  for (int n : sizes) {
    if (n < 2) {
      std::fprintf(stderr, "usage: bench_pull [changes ...]\n");
      return 2;
    }
    // The first failing size stops the run, and its code becomes the exit status.
    if (int r = run_size(n); r != 0) return r;
  }
  return 0;
}
