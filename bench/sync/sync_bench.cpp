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
//   bench_sync documents N   one cycle's document step for N pages new from
//                      the server (10 KB documents, none stored here): the
//                      total, the server's own time, the client's per page.
//   bench_sync publish  publishing into 5 open rooms of 5 MB documents after
//                      one of them changed behind its room.

#include <gtest/gtest.h>

#include <sys/resource.h>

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
#include "apps/desktop/local/http/runtime.h"
#include "apps/desktop/platform/memory_credential_store.h"
#include "apps/desktop/platform/secret_service_credentials.h"
#include "brantle-core/client/push.h"
#include "brantle-core/store/ids.h"
#include "brantle-core/store/store_internal.h"
#include "apps/desktop/local/desktop/sync_cycle.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/documents/rooms.h"
#include "brantle-core/common/base64.h"
#include "brantle-core/store/page_docs.h"
#include "local/support.h"
#include "support/yjs_updates.h"
#include "support/test_workspace_server.h"

namespace {

using namespace brantle;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the wall clock during a run cannot shift a sample; the
// result is fractional milliseconds.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The vector is taken by value, so sorting it leaves the caller's samples in their order. The
// index is p·(n−1) rounded to the nearest whole number: for 1,000 samples p = 0.99 gives 989.51,
// truncated to 989, and p = 1.0 gives the maximum. An empty set reports 0 rather than indexing.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Owns everything one local server needs. tmp is declared first, so it is destroyed last and the
// data folder outlives the runtime and the state that use it.
struct Server {
  brantle::testing::TempDir tmp;
  std::unique_ptr<local::Runtime> runtime = std::make_unique<local::Runtime>(4);
  std::shared_ptr<local::AppState> state;

  explicit Server(std::shared_ptr<platform::CredentialStore> credentials) {
    // The server is started on the runtime's executor with its data under tmp/data. A failure ends
    // the process with status 1, since no benchmark can go on without it.
    auto started = local::start_local_server(*runtime, tmp / "data", std::move(credentials));
    if (!started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
      std::exit(1);
    }
    state = *started;
  }
  // The state is released while its runtime still exists, and the runtime goes next.
  ~Server() {
    state.reset();
    runtime.reset();
  }
  // Each request authenticates with the session token the server issued at start, sent as the
  // brantle_desktop cookie.
  brantle::testing::Reply get(const std::string& target) {
    return brantle::testing::request(state->port, "GET", target, {{"Cookie", "brantle_desktop=" + state->token}});
  }
};

// GET `target` in a loop until `stop`; the latencies in ms.
std::vector<double> read_while(Server& server, const std::string& target, std::atomic<bool>& stop) {
  // The samples stay local and are handed back only when the loop ends, so the caller may read
  // them only after joining the thread.
  std::vector<double> out;
  while (!stop.load()) {
    auto t = Clock::now();
    auto r = server.get(target);
    // A failed answer is reported but still counted, so its latency stays in the percentiles.
    out.push_back(ms_since(t));
    if (r.status != 200) std::fprintf(stderr, "GET %s answered %d\n", target.c_str(), r.status);
  }
  return out;
}

// push_outbox as the cycle runs it, on the server's runtime.
CoreResult<void> push_all(Server& server, const ServerClient& client) {
  // The caller blocks on the future while the coroutine runs on the server's executor. The lambda
  // captures done, server and client by reference; this holds only because result.get() does not
  // return before set_value has run.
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
  // Each list gets one entry per loop pass, except that take_ms gets one more when the loop ends
  // on an empty take.
  std::vector<double> take_ms, apply_ms, request_ms;
};
// A batch of at most kPushBatchSize changes is taken from the outbox and POSTed. The server's
// clock is observed, then its per-change results are applied. Each step is timed alone, and the
// loop repeats until the outbox gives less than a full batch.
Timed push_timed(Server& server, const ServerClient& client) {
  Timed t;
  Store& store = *server.state->store;
  for (;;) {
    auto t0 = Clock::now();
    auto batch = store.take_push_batch(static_cast<std::int64_t>(kPushBatchSize));
    t.take_ms.push_back(ms_since(t0));
    // A failed take and an empty outbox both end the loop, and the failure is not printed.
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
    // The benchmark thread waits here, so body and done, captured by reference, stay alive until
    // the coroutine is done.
    auto answer = reply.get();
    t.request_ms.push_back(ms_since(t1));
    if (!answer) {
      std::fprintf(stderr, "push failed: %s\n", answer.error().text().c_str());
      break;
    }
    std::string hlc = answer->value("server_hlc", "");
    // The store's clock sees the server's HLC before any answer stamped with it is applied. An
    // answer without server_hlc passes an empty string here.
    store.clock().observe(hlc);
    auto t2 = Clock::now();
    auto applied = store.apply_push_answers(*batch, answer->value("results", Json::array()), hlc);
    t.apply_ms.push_back(ms_since(t2));
    if (!applied) {
      std::fprintf(stderr, "apply failed: %s\n", applied.error().text().c_str());
      break;
    }
    // A short batch means the outbox was drained, which saves a final take. If the last batch is
    // exactly full, one more take comes back empty and ends the loop at the check above.
    if (batch->size() < kPushBatchSize) break;
  }
  return t;
}

// -1 marks a failed count, so it cannot be read as an empty outbox.
std::int64_t outbox_size(Store& store) { return store.outbox_count().value_or(-1); }

int bench_push() {
  brantle::testing::TestWorkspaceServer ts;
  auto account = ts.add_account("bench@example.com", "secret", "Bench");
  auto device = ts.add_device(account.user_id);
  Server server(std::make_shared<platform::MemoryCredentialStore>());
  Store& store = *server.state->store;
  // The account id comes from the test server and is dereferenced unchecked after parsing. Any
  // failure to connect ends the benchmark with 1.
  if (!store.connect_to_server(ts.url(), *Uuid::parse(account.user_id), "Bench", std::nullopt)) return 1;
  auto client = ServerClient::create(ts.url());
  if (!client) return 1;
  // The client uses the device token directly instead of the stored credential.
  client->token = device.token;
  constexpr int kChanges = 10'000;

  std::vector<Uuid> pages;
  // Each creation queues one outbox change, so the printed count should read 10,000.
  for (int i = 0; i < kChanges; ++i) pages.push_back(*store.create_page(std::nullopt, "Page " + std::to_string(i)));
  std::printf("queued %lld page creations\n", static_cast<long long>(outbox_size(store)));
  {
    // The same reader with nothing else running, for the comparison.
    std::atomic<bool> stop_alone{false};
    std::vector<double> alone;
    // Two seconds of reads with nothing else running give the baseline for the p99 measured during
    // the push.
    std::thread reader([&] { alone = read_while(server, "/api/pages", stop_alone); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop_alone = true;
    reader.join();
    std::printf("GET /api/pages alone (10,000 pages): %zu reads, p50 %.1f ms, p99 %.1f ms\n", alone.size(),
                percentile(alone, 0.5), percentile(alone, 0.99));
  }

  std::atomic<bool> stop{false};
  std::vector<double> reads;
  // The reader starts before t0, so its reads cover the whole push.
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
  // Changes per second is kChanges / (total / 1000): a push of 2,500 ms gives 4,000 changes/s.
  std::printf("push_outbox, 10,000 creations: %.0f ms, %.0f changes/s; GET /api/pages while it ran: %zu reads, "
              "p50 %.1f ms, p99 %.1f ms; left queued %lld\n",
              total, kChanges / (total / 1000), reads.size(), percentile(reads, 0.5), percentile(reads, 0.99),
              static_cast<long long>(outbox_size(store)));

  // A failed edit is ignored, so the queued count printed next is the check.
  for (int i = 0; i < kChanges; ++i) (void)store.set_page_title(pages[static_cast<std::size_t>(i)], "Edited " + std::to_string(i));
  std::printf("queued %lld title edits\n", static_cast<long long>(outbox_size(store)));
  // stop and reads are reset before the second reader uses them again. reads is only written when
  // that reader's loop returns.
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
  // A third set of edits, pushed with no reader, so the take and apply times are not inflated by
  // the GETs.
  auto quiet = push_timed(server, *client);
  std::printf("  without the reader: take p50 %.2f / p99 %.2f ms, apply p50 %.2f / p99 %.2f ms\n",
              percentile(quiet.take_ms, 0.5), percentile(quiet.take_ms, 0.99), percentile(quiet.apply_ms, 0.5),
              percentile(quiet.apply_ms, 0.99));
  // Success means all three rounds left the outbox empty.
  return outbox_size(store) == 0 ? 0 : 1;
}

int bench_status() {
  // Any value, even an empty one, selects the Secret Service store, because only the variable's
  // presence is checked.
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
  // Fifty untimed requests warm up first, then 1,000 are timed. A non-200 answer is printed but
  // keeps its sample.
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
  // All 10,000 issue rows are written in one write transaction, with fresh random ids and at = i.
  // The first failed insert makes the whole fill fail, and the benchmark returns 1 before the
  // second measurement.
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

// This process's CPU time (every thread), in ms.
double process_cpu_ms() {
  // User and system times are summed over every thread of this process. Seconds and microseconds
  // are converted separately: 1 s user, 0 s system and 500,000 µs of system time give 1,500 ms.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// The device token is saved as the credential the cycle reads, and whole-workspace offline mode is
// switched on. That makes the cycle's document step fetch a document for every page known from the
// server.
int bench_documents(int pages) {
  brantle::testing::TestWorkspaceServer ts;
  auto account = ts.add_account("bench@example.com", "secret", "Bench");
  Server server(std::make_shared<platform::MemoryCredentialStore>());
  Store& store = *server.state->store;
  if (!store.connect_to_server(ts.url(), *Uuid::parse(account.user_id), "Bench", std::nullopt)) return 1;
  auto device = ts.add_device(account.user_id);
  if (!local::save_credential(*server.state, device.token)) return 1;
  auto settings = load_settings(store);
  if (!settings) return 1;
  settings->offline_whole_workspace = true;
  if (!store.save_settings(*settings)) return 1;

  // The pages as the pull leaves new ones: known from the server, no document.
  std::vector<std::pair<std::string, std::string>> made;  // id, epoch
  for (int i = 0; i < pages; ++i) {
    // A distinct seed per page gives each page a different 10,240-byte document.
    auto doc = brantle::testing::one_paragraph_update_of_size(1000 + static_cast<std::uint64_t>(i), 10'240);
    Json seeded = ts.seed_page(Json{{"owner", account.user_id}, {"title", "Page " + std::to_string(i)},
                                    {"document", base64_encode(doc)}});
    made.emplace_back(seeded.value("id", ""), seeded.value("epoch", ""));
  }
  // The pages are written straight into the pages table with on_server = 1 and no page_docs row.
  // The cycle then finds them as the pull would leave them, and no pull work is timed.
  auto rows = store::write(store, [&](store::Connection& c) -> CoreResult<void> {
    for (const auto& [id, epoch] : made) {
      auto r = c.execute(
          "INSERT INTO pages(id,title,permission,epoch,on_server,created_at,updated_at) VALUES(?1,'p',4,?2,1,1,1)",
          {id, epoch});
      if (!r) return fail(r.error());
    }
    return {};
  });
  if (!rows) return 1;
  // Only log entries after this point belong to the timed cycle.
  const auto logged_before = ts.log().size();

  std::promise<local::SyncResult> done;
  auto result = done.get_future();
  // The AppState pointer is copied into the coroutine and holds the state for as long as the
  // coroutine runs. done is captured by reference, which holds only because result.get() waits for
  // it.
  auto state = server.state;
  const double cpu0 = process_cpu_ms();
  auto t0 = Clock::now();
  boost::asio::co_spawn(
      server.runtime->executor(),
      [state, &done]() -> boost::asio::awaitable<void> {
        auto cycle = local::run_sync_cycle(state, true);
        done.set_value(co_await std::move(cycle));
      },
      boost::asio::detached);
  auto cycle = result.get();
  const double total = ms_since(t0);
  const double cpu = process_cpu_ms() - cpu0;
  if (!cycle) {
    std::fprintf(stderr, "the cycle failed: %s\n", cycle.error().message.c_str());
    return 1;
  }
  double server_ms = 0;
  int fetched = 0;
  auto log = ts.log();
  // Counts the workspace server's requests whose target contains "/document", and adds up their
  // time_ms where it is a number.
  for (std::size_t i = logged_before; i < log.size(); ++i) {
    if (log[i].value("target", "").find("/document") == std::string::npos) continue;
    ++fetched;
    if (log[i].contains("time_ms") && log[i].at("time_ms").is_number()) server_ms += log[i].at("time_ms").get<double>();
  }
  auto stored = store::read(store, [](store::Connection& c) { return c.query_value("SELECT count(*) FROM page_docs", {}); });
  // Client time per page is (total − server_ms) / pages: 5,000 ms in all, 2,000 ms of it in the
  // server, for 1,000 pages gives 3 ms. The stored count prints −1 when the query fails.
  std::printf("document step, %d pages of 10 KB: cycle %.0f ms, %d fetched, server's own time %.0f ms; "
              "client %.3f ms per page (its CPU %.3f ms per page; stored documents: %lld)\n",
              pages, total, fetched, server_ms, (total - server_ms) / pages, cpu / pages,
              stored && *stored ? static_cast<long long>(std::get<std::int64_t>(**stored)) : -1LL);
  return 0;
}

// Five pages get 5 MB documents, and each joins a room with its epoch and document state. The
// memberships stay in members until the function returns.
int bench_publish() {
  Server server(std::make_shared<platform::MemoryCredentialStore>());
  Store& store = *server.state->store;
  auto& rooms = server.state->rooms;
  std::vector<Uuid> pages;
  std::vector<local::RoomMembership> members;
  for (int i = 0; i < 5; ++i) {
    auto id = store.create_page(std::nullopt, "Big " + std::to_string(i));
    if (!id) return 1;
    auto big = brantle::testing::one_paragraph_update_of_size(100 + static_cast<std::uint64_t>(i), 5'000'000);
    if (!store.save_doc_update(*id, big)) return 1;
    auto state = store.page_doc_state(*id);
    members.push_back(rooms.join(*id, local::page_epoch(**store.get_page(*id)), **state));
    pages.push_back(*id);
  }
  std::vector<double> t;
  for (int round = 0; round < 10; ++round) {
    // One page changed behind its room, as a cycle's document step does.
    auto edit = brantle::testing::paragraphs_update(5000 + static_cast<std::uint64_t>(round), {"edit"});
    // round % 5 moves through the pages, so over ten rounds each page is edited twice.
    if (!store.save_doc_update(pages[static_cast<std::size_t>(round) % pages.size()], edit)) return 1;
    auto t0 = Clock::now();
    rooms.publish(store);
    t.push_back(ms_since(t0));
  }
  std::printf("publish into 5 rooms of 5 MB documents, one changed: p50 %.1f ms, max %.1f ms\n", percentile(t, 0.5),
              percentile(t, 1.0));
  // Where one changed room's time goes.
  std::vector<double> read_ms, load_ms, diff_ms;
  // Every pass uses the first page and times three steps apart: reading its stored state, decoding
  // it, and encoding its state vector together with its whole state as one update.
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    auto state = store.page_doc_state(pages[0]);
    read_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    auto doc = load_doc(**state);
    load_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    auto sv = doc->encode_state_vector();
    auto update = doc->encode_state_as_update(ycrdt::StateVector{});
    diff_ms.push_back(ms_since(t0));
  }
  std::printf("  one 5 MB document: read %.1f ms, decode %.1f ms, encode whole %.1f ms\n", percentile(read_ms, 0.5),
              percentile(load_ms, 0.5), percentile(diff_ms, 0.5));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  // A mode other than push, status, documents N or publish prints the usage and exits with 2. Each
  // benchmark returns its own exit status.
  if (what == "push") return bench_push();
  if (what == "status") return bench_status();
  if (what == "documents" && argc > 2) return bench_documents(std::atoi(argv[2]));
  if (what == "publish") return bench_publish();
  std::fprintf(stderr, "usage: bench_sync push|status|documents N|publish\n");
  return 2;
}
