// Local edits per second in server mode, and the page list and search over
// large workspaces. Each run uses a real database file in a temporary folder.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brantle-core/store/local_edits.h"
#include "brantle-core/store/reads.h"
#include "brantle-core/store/store_internal.h"
#include "support/temp_dir.h"

namespace {

using namespace brantle;

// Members are destroyed in reverse order, so the store is released before the temporary folder
// holding its file is removed.
struct Workspace {
  brantle::testing::TempDir dir;
  std::shared_ptr<Store> store;
  std::vector<Uuid> pages;
};

// Rows are inserted directly with SQL in one write transaction rather than through the store's
// API; any failure returns null.
std::unique_ptr<Workspace> make_workspace(std::size_t pages, bool server) {
  auto w = std::make_unique<Workspace>();
  auto opened = open_store(w->dir / "workspace.db");
  if (!opened) return nullptr;
  w->store = *opened;
  auto r = store::write(*w->store, [&](store::Connection& c) -> CoreResult<void> {
    if (server) {
      // Server mode is a meta row written in the same transaction as the pages.
      if (auto m = store::set_meta(c, "mode", "server"); !m) return m;
    }
    for (std::size_t i = 0; i < pages; ++i) {
      Uuid id = Uuid::new_v4();
      w->pages.push_back(id);
      // One page in a hundred mentions the search word, in its title or its text.
      std::string title = "Page " + std::to_string(i) + (i % 200 == 0 ? " needle" : "");
      std::string text = "Some plain text of page " + std::to_string(i) + (i % 200 == 100 ? " needle" : "") +
                         " with a few more words to scan through.";
      // Both created_at and updated_at take the page's index, so time order follows insertion
      // order.
      auto n = static_cast<std::int64_t>(i);
      if (auto e = c.execute("INSERT INTO pages(id,title,created_at,updated_at) VALUES(?1,?2,?3,?3)",
                             {id_text(id), title, n});
          !e) {
        return fail(e.error());
      }
      // Every page gets the same two-byte state; the list and the search read only the title and
      // text columns.
      if (auto e = c.execute("INSERT INTO page_docs(page_id,state,text) VALUES(?1,x'0000',?2)", {id_text(id), text});
          !e) {
        return fail(e.error());
      }
    }
    return {};
  });
  if (!r) return nullptr;
  return w;
}

// The cache is keyed by page count alone, always in the default mode. A size is built once, on its
// first benchmark's call outside the timed loop, and later list and search runs reuse it.
Workspace& shared_workspace(std::size_t pages) {
  static std::map<std::size_t, std::unique_ptr<Workspace>> cache;
  auto& w = cache[pages];
  if (!w) w = make_workspace(pages, false);
  return *w;
}

// One transaction per edit: clock, field, row, log and the outbox fold.
void BM_LocalEditServerMode(benchmark::State& state) {
  // Edits change the workspace, so this benchmark builds its own rather than sharing the cache.
  auto w = make_workspace(1000, true);
  if (!w) {
    state.SkipWithError("setup failed");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    // Edits cycle through the 1000 pages, so each page is retitled every 1000 iterations.
    const Uuid& page = w->pages[i % w->pages.size()];
    auto r = store::write(*w->store, [&](store::Connection& c) {
      return store::apply_local_edit(w->store->clock(), c, EntityKind::Page, page, "title",
                                     Json("Title " + std::to_string(i)));
    });
    if (!r) state.SkipWithError("edit failed");
    ++i;
  }
  // Counting one item per iteration makes the reported rate edits per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LocalEditServerMode)->Unit(benchmark::kMicrosecond);

// The same through the API's entry point, with its permission check.
void BM_SetPageTitleServerMode(benchmark::State& state) {
  auto w = make_workspace(1000, true);
  if (!w) {
    state.SkipWithError("setup failed");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    if (!w->store->set_page_title(w->pages[i % w->pages.size()], "Title " + std::to_string(i))) {
      state.SkipWithError("edit failed");
    }
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SetPageTitleServerMode)->Unit(benchmark::kMicrosecond);

void BM_ListPages(benchmark::State& state) {
  auto& w = shared_workspace(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto rows = store::read(*w.store, [](store::Connection& c) { return store::list_pages_tail(c, store::kListPagesTail); });
    if (!rows) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListPages)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_SearchPagesFew(benchmark::State& state) {
  auto& w = shared_workspace(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The upper-case query still finds "needle", because SQLite's LIKE ignores case for ASCII
    // letters.
    auto rows = w.store->search_pages("NEEDLE");
    if (!rows) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SearchPagesFew)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Nothing matches: the whole LIKE scan with no early end.
void BM_SearchPagesNone(benchmark::State& state) {
  auto& w = shared_workspace(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto rows = w.store->search_pages("no such words");
    if (!rows) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SearchPagesNone)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
