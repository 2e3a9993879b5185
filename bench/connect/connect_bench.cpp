// Connect benchmark (never run as a test): a standalone workspace of 10,000
// pages (a tree three levels deep; 20 databases with 25 records each; a
// document on every tenth page) connected to the test workspace server.
//
//   bench_connect [runs]   default 3 runs; each on fresh copies of one
//                          prepared workspace
//
// Phases of each run:
//   queue    Store::connect_to_server on its own (the one transaction that
//            queues every local item; the store's lock is held throughout)
//   connect  POST /api/desktop/connect on another copy: sign-in, queueing
//            and the first cycle's push of every creation
//   sign-in  POST /api/desktop/connect on an empty workspace (login,
//            registration, logout, bootstraps: no queueing, nothing to push)
//   push     connect - queue - sign-in

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/desktop/local/app_state.h"
#include "brantle-core/store/store.h"
#include "local/support.h"
#include "support/test_workspace_server.h"
#include "support/yjs_updates.h"

namespace {

using namespace brantle;
using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

constexpr int kTop = 100;
constexpr int kPerTop = 10;
constexpr int kDatabases = 20;
constexpr int kRecords = 25;

// Fills `data`/workspace.db; returns the number of pages (records included).
int prepare(const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  auto opened = open_store(data / "workspace.db");
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().text().c_str());
    std::exit(1);
  }
  Store& store = **opened;
  int pages = 0;
  auto doc = brantle::testing::paragraphs_update(7, {"Some text", "More text"});
  for (int i = 0; i < kDatabases; ++i) {
    auto db = store.create_database("Db " + std::to_string(i), Json::array(), std::nullopt, std::nullopt);
    if (!db) std::exit(2);
    ++pages;
    for (int r = 0; r < kRecords; ++r) {
      (void)store.create_record(*db, "R " + std::to_string(r), Json::object());
      ++pages;
    }
  }
  for (int t = 0; pages < 10'000 && t < 10'000; ++t) {
    auto top = *store.create_page(std::nullopt, "Top " + std::to_string(t));
    ++pages;
    for (int c = 0; c < kPerTop && pages < 10'000; ++c) {
      auto child = *store.create_page(top, "Child");
      ++pages;
      if (pages % 10 == 0) (void)store.save_doc_update(child, doc);
      for (int g = 0; g < 8 && pages < 10'000; ++g) {
        (void)store.create_page(child, "Grandchild");
        ++pages;
      }
    }
  }
  return pages;
}

void copy_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  for (const auto& e : std::filesystem::directory_iterator(from)) {
    std::filesystem::copy(e.path(), to / e.path().filename(), std::filesystem::copy_options::recursive);
  }
}

double connect_route(brantle::testing::TestWorkspaceServer& ts, const std::filesystem::path& data, int* status) {
  brantle::testing::TestServer app(data);
  std::string body = Json{{"server", ts.url()}, {"email", "bench@example.com"}, {"password", "secret"}}.dump();
  auto t = Steady::now();
  auto r = app.call("POST", "/api/desktop/connect", {{"Content-Type", "application/json"}}, body);
  double ms = ms_since(t);
  *status = r.status;
  if (r.status != 200) std::fprintf(stderr, "connect answered %d: %s\n", r.status, r.body.c_str());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  brantle::testing::TempDir tmp;
  int pages = prepare(tmp / "seed");
  std::printf("workspace: %d pages (%d databases of %d records)\n", pages, kDatabases, kRecords);

  brantle::testing::TestWorkspaceServer ts;
  for (int run = 0; run < runs; ++run) {
    ts.reset();
    auto account = ts.add_account("bench@example.com", "secret", "Bench");

    copy_folder(tmp / "seed", tmp / ("queue" + std::to_string(run)));
    double queue_ms = 0;
    std::int64_t queued = 0;
    {
      auto store = open_store(tmp / ("queue" + std::to_string(run)) / "workspace.db");
      auto t = Steady::now();
      auto n = (*store)->connect_to_server(ts.url(), *Uuid::parse(account.user_id), "Bench", std::nullopt);
      queue_ms = ms_since(t);
      queued = n ? *n : -1;
    }

    int status = 0;
    copy_folder(tmp / "seed", tmp / ("full" + std::to_string(run)));
    double connect_ms = connect_route(ts, tmp / ("full" + std::to_string(run)), &status);
    std::size_t pushes = 0;
    for (const auto& e : ts.log()) pushes += e.value("target", "") == "/api/sync/v1/push";

    ts.reset();
    ts.add_account("bench@example.com", "secret", "Bench");
    int empty_status = 0;
    double sign_in_ms = connect_route(ts, tmp / ("empty" + std::to_string(run)), &empty_status);

    double push_ms = connect_ms - queue_ms - sign_in_ms;
    std::printf(
        "run %d: queue %.0f ms (%lld changes) | connect %.0f ms (status %d, %zu pushes) | sign-in %.0f ms | "
        "push %.0f ms, %.0f changes/s\n",
        run + 1, queue_ms, static_cast<long long>(queued), connect_ms, status, pushes, sign_in_ms, push_ms,
        push_ms > 0 ? static_cast<double>(queued) * 1000.0 / push_ms : 0.0);
  }
  return 0;
}
