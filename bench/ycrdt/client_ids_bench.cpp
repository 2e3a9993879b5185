// Loading a page state that many editing sessions have touched: each session
// brings its own client id with one struct. The states are written by
// bench/js/client_ids_bench.mjs with yjs (build/bench-data/clients-N.bin,
// or YCRDT_BENCH_DATA), which runs this and prints it beside yjs.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ycrdt/doc.h"

namespace {

std::vector<uint8_t> client_ids_state(int64_t sessions) {
  const char* env = std::getenv("YCRDT_BENCH_DATA");
  std::string path = (env ? std::string(env) : std::string(BRANTLE_SOURCE_DIR) + "/build/bench-data") + "/clients-" +
                     std::to_string(sessions) + ".bin";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "missing %s: run node bench/js/client_ids_bench.mjs\n", path.c_str());
    std::exit(1);
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void BM_LoadClientIds(benchmark::State& state) {
  const auto bytes = client_ids_state(state.range(0));
  size_t heap = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    ycrdt::Doc doc;
    if (!doc.apply_update(bytes) || doc.has_pending()) {
      std::fprintf(stderr, "benchmark result wrong: the state did not load whole\n");
      std::exit(1);
    }
    heap = mallinfo2().uordblks - before;
    benchmark::DoNotOptimize(doc);
  }
  state.counters["heap_bytes_per_client"] = static_cast<double>(heap) / static_cast<double>(state.range(0));
  state.counters["heap_MiB"] = static_cast<double>(heap) / (1024.0 * 1024.0);
}

}  // namespace

BENCHMARK(BM_LoadClientIds)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
