// Sync benchmarks (never run as tests), each on a temporary data folder:
//
//   bench_sync push    10,000 page creations, then 10,000 title edits, pushed
//                      to the test workspace server while a reader asks
//                      GET /api/pages; total time, changes per second, the
//                      two store transactions of each batch, the reader's p99.
//   bench_sync status  GET /api/desktop/status with 0 and 10,000 open issues;
//                      with BRANTLE_BENCH_KEYRING=1 (run it inside
//                      tests/support/keyring-session) the device token is read
//                      from the Secret Service.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/desktop/credentials.h"
#include "apps/desktop/local/runtime.h"
#include "apps/desktop/platform/memory_credential_store.h"
#include "apps/desktop/platform/secret_service_credentials.h"
#include "brantle-core/client/push.h"
#include "brantle-core/store/ids.h"
#include "brantle-core/store/store_internal.h"
#include "local/support.h"
#include "support/test_workspace_server.h"

namespace {

using namespace brantle;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Server {
  brantle::testing::TempDir tmp;
  std::unique_ptr<local::Runtime> runtime = std::make_unique<local::Runtime>(4);
  std::shared_ptr<local::AppState> state;

  explicit Server(std::shared_ptr<platform::CredentialStore> credentials) {
    auto started = local::start_local_server(*runtime, tmp / "data", std::move(credentials));
    if (!started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
      std::exit(1);
    }
    state = *started;
  }
  ~Server() {
    state.reset();
    runtime.reset();
  }
  brantle::testing::Reply get(const std::string& target) {
    return brantle::testing::request(state->port, "GET", target, {{"Cookie", "brantle_desktop=" + state->token}});
  }
};

// GET `target` in a loop until `stop`; the latencies in ms.
std::vector<double> read_while(Server& server, const std::string& target, std::atomic<bool>& stop) {
  std::vector<double> out;
  while (!stop.load()) {
    auto t = Clock::now();
    auto r = server.get(target);
    out.push_back(ms_since(t));
    if (r.status != 200) std::fprintf(stderr, "GET %s answered %d\n", target.c_str(), r.status);
  }
  return out;
}

// push_outbox as the cycle runs it, on the server's runtime.
CoreResult<void> push_all(Server& server, const ServerClient& client) {
  std::promise<CoreResult<void>> done;
  auto result = done.get_future();
  boost::asio::co_spawn(
      server.runtime->executor(),
      [&]() -> boost::asio::awaitable<void> {
        auto push = push_outbox(server.state->store, client);
        done.set_value(co_await std::move(push));
      },
      boost::asio::detached);
  return result.get();
}

// The same loop as push_outbox, timing each store transaction.
struct Timed {
  std::vector<double> take_ms, apply_ms, request_ms;
};
Timed push_timed(Server& server, const ServerClient& client) {
  Timed t;
  Store& store = *server.state->store;
  for (;;) {
    auto t0 = Clock::now();
    auto batch = store.take_push_batch(static_cast<std::int64_t>(kPushBatchSize));
    t.take_ms.push_back(ms_since(t0));
    if (!batch || batch->empty()) break;
    Json body{{"changes", *batch}};
    std::promise<CoreResult<Json>> done;
    auto reply = done.get_future();
    auto t1 = Clock::now();
    boost::asio::co_spawn(
        server.runtime->executor(),
        [&]() -> boost::asio::awaitable<void> {
          auto call = server_call(client, "POST", "/api/sync/v1/push", body);
          done.set_value(co_await std::move(call));
        },
        boost::asio::detached);
    auto answer = reply.get();
    t.request_ms.push_back(ms_since(t1));
    if (!answer) {
      std::fprintf(stderr, "push failed: %s\n", answer.error().text().c_str());
      break;
    }
    std::string hlc = answer->value("server_hlc", "");
    store.clock().observe(hlc);
    auto t2 = Clock::now();
    auto applied = store.apply_push_answers(*batch, answer->value("results", Json::array()), hlc);
    t.apply_ms.push_back(ms_since(t2));
    if (!applied) {
      std::fprintf(stderr, "apply failed: %s\n", applied.error().text().c_str());
      break;
    }
    if (batch->size() < kPushBatchSize) break;
  }
  return t;
}

std::int64_t outbox_size(Store& store) { return store.outbox_count().value_or(-1); }

int bench_push() {
  brantle::testing::TestWorkspaceServer ts;
  auto account = ts.add_account("bench@example.com", "secret", "Bench");
  auto device = ts.add_device(account.user_id);
  Server server(std::make_shared<platform::MemoryCredentialStore>());
  Store& store = *server.state->store;
  if (!store.connect_to_server(ts.url(), *Uuid::parse(account.user_id), "Bench", std::nullopt)) return 1;
  auto client = ServerClient::create(ts.url());
  if (!client) return 1;
  client->token = device.token;
  constexpr int kChanges = 10'000;

  std::vector<Uuid> pages;
  for (int i = 0; i < kChanges; ++i) pages.push_back(*store.create_page(std::nullopt, "Page " + std::to_string(i)));
  std::printf("queued %lld page creations\n", static_cast<long long>(outbox_size(store)));

  std::atomic<bool> stop{false};
  std::vector<double> reads;
  std::thread reader([&] { reads = read_while(server, "/api/pages", stop); });
  auto t0 = Clock::now();
  auto pushed = push_all(server, *client);
  double total = ms_since(t0);
  stop = true;
  reader.join();
  if (!pushed) {
    std::fprintf(stderr, "push failed: %s\n", pushed.error().text().c_str());
    return 1;
  }
  std::printf("push_outbox, 10,000 creations: %.0f ms, %.0f changes/s; GET /api/pages while it ran: %zu reads, "
              "p50 %.1f ms, p99 %.1f ms; left queued %lld\n",
              total, kChanges / (total / 1000), reads.size(), percentile(reads, 0.5), percentile(reads, 0.99),
              static_cast<long long>(outbox_size(store)));

  for (int i = 0; i < kChanges; ++i) (void)store.set_page_title(pages[static_cast<std::size_t>(i)], "Edited " + std::to_string(i));
  std::printf("queued %lld title edits\n", static_cast<long long>(outbox_size(store)));
  stop = false;
  reads.clear();
  std::thread reader2([&] { reads = read_while(server, "/api/pages", stop); });
  auto t1 = Clock::now();
  auto timed = push_timed(server, *client);
  double total2 = ms_since(t1);
  stop = true;
  reader2.join();
  std::printf("10,000 title edits (timed loop): %.0f ms, %.0f changes/s; GET /api/pages p50 %.1f ms, p99 %.1f ms\n",
              total2, kChanges / (total2 / 1000), percentile(reads, 0.5), percentile(reads, 0.99));
  std::printf("  take batch: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(timed.take_ms, 0.5),
              percentile(timed.take_ms, 0.99), percentile(timed.take_ms, 1.0));
  std::printf("  apply answers: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(timed.apply_ms, 0.5),
              percentile(timed.apply_ms, 0.99), percentile(timed.apply_ms, 1.0));
  std::printf("  request (server included): p50 %.2f ms, p99 %.2f ms\n", percentile(timed.request_ms, 0.5),
              percentile(timed.request_ms, 0.99));

  // The transactions alone, without the reader, for their hold of the lock.
  for (int i = 0; i < kChanges; ++i) (void)store.set_page_title(pages[static_cast<std::size_t>(i)], "Again " + std::to_string(i));
  auto quiet = push_timed(server, *client);
  std::printf("  without the reader: take p50 %.2f / p99 %.2f ms, apply p50 %.2f / p99 %.2f ms\n",
              percentile(quiet.take_ms, 0.5), percentile(quiet.take_ms, 0.99), percentile(quiet.apply_ms, 0.5),
              percentile(quiet.apply_ms, 0.99));
  return outbox_size(store) == 0 ? 0 : 1;
}

int bench_status() {
  bool keyring = std::getenv("BRANTLE_BENCH_KEYRING") != nullptr;
  std::shared_ptr<platform::CredentialStore> credentials;
  if (keyring) credentials = std::make_shared<platform::SecretServiceCredentialStore>();
  else credentials = std::make_shared<platform::MemoryCredentialStore>();
  Server server(credentials);
  Store& store = *server.state->store;
  // Server mode with a stored token: every status reads the credential store.
  if (!store.connect_to_server("http://127.0.0.1:9", Uuid::new_v4(), "Bench", std::nullopt)) return 1;
  if (auto saved = local::save_credential(*server.state, "bench-token"); !saved) {
    std::fprintf(stderr, "saving the token failed: %s\n", saved.error().c_str());
    return 1;
  }
  auto measure = [&](const char* label) {
    for (int i = 0; i < 50; ++i) (void)server.get("/api/desktop/status");
    std::vector<double> t;
    for (int i = 0; i < 1000; ++i) {
      auto t0 = Clock::now();
      auto r = server.get("/api/desktop/status");
      t.push_back(ms_since(t0));
      if (r.status != 200) std::fprintf(stderr, "status answered %d\n", r.status);
    }
    std::printf("GET /api/desktop/status, %s (%s): p50 %.2f ms, p99 %.2f ms\n", label,
                keyring ? "Secret Service" : "in-memory credentials", percentile(t, 0.5), percentile(t, 0.99));
  };
  measure("0 issues");
  auto filled = store::write(store, [](store::Connection& c) -> CoreResult<void> {
    for (int i = 0; i < 10'000; ++i) {
      auto r = c.execute(
          "INSERT INTO issues(id,change_id,op,entity_id,reason,local_copy,at) VALUES(?1,?2,'page.update',?3,"
          "'The server refused this change','some text',?4)",
          {id_text(Uuid::new_v4()), id_text(Uuid::new_v4()), id_text(Uuid::new_v4()), std::int64_t{i}});
      if (!r) return fail(r.error());
    }
    return {};
  });
  if (!filled) return 1;
  measure("10,000 open issues");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "push") return bench_push();
  if (what == "status") return bench_status();
  std::fprintf(stderr, "usage: bench_sync push|status\n");
  return 2;
}
