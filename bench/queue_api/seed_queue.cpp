// Fills a data folder's workspace.db for the queue benchmark: server mode,
// one page, and N queued changes of that page (one transaction).
// Usage: bench_queue_seed <data folder> [changes]

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "brantle-core/store/ids.h"
#include "brantle-core/store/store_internal.h"

// Creates the page through the store first, in its own write, so its id exists before the outbox
// rows that point at it are inserted. The mode switch and all the inserts then share one
// transaction, and any failed statement aborts the whole fill. Each row gets a fresh id, and its
// created_at rises by one from a fixed base, so the rows have a strict order. A count that atol
// reads as zero or below inserts nothing.
int main(int argc, char** argv) {
  using namespace brantle;
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_queue_seed <data folder> [changes]\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  const long changes = argc > 2 ? std::atol(argv[2]) : 100'000;
  std::filesystem::create_directories(dir);
  auto store = open_store(dir / "workspace.db");
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().text().c_str());
    return 1;
  }
  auto page = (*store)->create_page(std::nullopt, "Queued");
  if (!page) {
    std::fprintf(stderr, "page: %s\n", page.error().text().c_str());
    return 1;
  }
  auto r = store::write(**store, [&](store::Connection& conn) -> CoreResult<void> {
    if (auto m = conn.execute("UPDATE meta SET value='server' WHERE key='mode'"); !m) return fail(m.error());
    for (long i = 0; i < changes; ++i) {
      auto ins = conn.execute("INSERT INTO outbox(id,op,entity_id,field,payload,created_at) VALUES(?1,'page.update',?2,'title','{}',?3)",
                              {id_text(Uuid::new_v4()), id_text(*page), static_cast<std::int64_t>(1'700'000'000'000 + i)});
      if (!ins) return fail(ins.error());
    }
    return {};
  });
  if (!r) {
    std::fprintf(stderr, "fill: %s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("%ld queued changes in %s\n", changes, (dir / "workspace.db").c_str());
  return 0;
}
