// Baseline: small write transactions per second. One field write is one
// BEGIN IMMEDIATE transaction with a clock tick, as every local edit is.

#include <benchmark/benchmark.h>

#include "brantle-core/store/store_internal.h"
#include "support/temp_dir.h"

namespace {

using brantle::CoreResult;
using brantle::store::Connection;

// Each iteration is one write transaction: a clock tick, then an upsert. Entity ids repeat every
// 1000 iterations, so from then on writes take the ON CONFLICT path; for example, n = 1003
// overwrites "e3".
void BM_FieldWriteTransaction(benchmark::State& state) {
  brantle::testing::TempDir dir;
  auto store = *brantle::open_store(dir / "workspace.db");
  std::int64_t n = 0;
  for (auto _ : state) {
    auto r = brantle::store::write(*store, [&](Connection& c) -> CoreResult<std::int64_t> {
      auto stamp = store->clock().tick(c);
      if (!stamp) return brantle::fail(stamp.error());
      // The value is stored as JSON text, a quoted string.
      return c.execute(
          "INSERT INTO fields(entity_id, field, value, hlc) VALUES(?1, 'title', ?2, ?3) "
          "ON CONFLICT(entity_id, field) DO UPDATE SET value=excluded.value, hlc=excluded.hlc",
          {std::string("e") + std::to_string(n % 1000), std::string("\"title ") + std::to_string(n) + "\"", *stamp});
    });
    if (!r) state.SkipWithError(r.error().text().c_str());
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
// UseRealTime counts wall time, which includes time spent waiting on the disk, and not only the
// thread's CPU time.
BENCHMARK(BM_FieldWriteTransaction)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MetaRead(benchmark::State& state) {
  brantle::testing::TempDir dir;
  auto store = *brantle::open_store(dir / "workspace.db");
  for (auto _ : state) {
    // A one-key read transaction, for comparison with the write above.
    auto v = brantle::store::read(*store, [](Connection& c) { return brantle::store::get_meta(c, "mode"); });
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetaRead)->Unit(benchmark::kMicrosecond);

}  // namespace
