// Loading a 10 KB page that 20 editors typed into at the same time (written by
// bench/js/make-concurrent-page.mjs: build/bench-data/concurrent-10k.*, or
// YCRDT_BENCH_DATA). Every insert of a round is concurrent with the others'
// at the same place, so the load replays the conflict walk for each of them:
// the case where allocation and the walk's bookkeeping cost most per byte.
// Then 1,000 keystrokes of another editor applied one by one into the loaded
// page, as an open room applies each save.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ycrdt/doc.h"
#include "ycrdt/encoding.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_data(const std::string& name) {
  const char* env = std::getenv("YCRDT_BENCH_DATA");
  std::string path = (env ? std::string(env) : std::string(BRANTLE_SOURCE_DIR) + "/build/bench-data") + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "missing %s: run node bench/js/make-concurrent-page.mjs\n", path.c_str());
    std::exit(1);
  }
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void fail(const char* what) {
  std::fprintf(stderr, "benchmark result wrong: %s\n", what);
  std::exit(1);
}

std::string first_paragraph_text(ycrdt::Doc& doc) {
  auto paras = doc.get_xml_fragment("default").children();
  if (paras.empty()) return {};
  auto texts = paras[0].children();
  return texts.empty() ? std::string() : texts[0].text_utf8();
}

void BM_LoadConcurrentPage(benchmark::State& state) {
  const Bytes bytes = read_data("concurrent-10k.state.bin");
  const Bytes text = read_data("concurrent-10k.text.txt");
  {
    ycrdt::Doc doc;
    doc.get_xml_fragment("default");
    if (!doc.apply_update(bytes) || doc.has_pending()) fail("the state did not load whole");
    if (*doc.encode_state_as_update() != bytes) fail("the loaded state does not encode to Yjs's bytes");
    if (first_paragraph_text(doc) != std::string(text.begin(), text.end())) fail("first paragraph text");
  }
  size_t heap = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    ycrdt::Doc doc;
    doc.get_xml_fragment("default");
    if (!doc.apply_update(bytes)) fail("load");
    heap = mallinfo2().uordblks - before;
    benchmark::DoNotOptimize(doc);
  }
  state.counters["state_bytes"] = static_cast<double>(bytes.size());
  state.counters["heap_KiB"] = static_cast<double>(heap) / 1024.0;
}
BENCHMARK(BM_LoadConcurrentPage)->Unit(benchmark::kMicrosecond);

void BM_ApplyKeystrokesToConcurrentPage(benchmark::State& state) {
  const Bytes bytes = read_data("concurrent-10k.state.bin");
  const Bytes typed = read_data("concurrent-10k.typed.bin");
  const Bytes framed = read_data("concurrent-10k.keys.bin");
  std::vector<Bytes> keys;
  ycrdt::Decoder d(framed);
  while (!d.at_end()) {
    auto u = d.read_var_bytes();
    if (!u) fail("keystroke framing");
    keys.emplace_back(u->begin(), u->end());
  }
  for (auto _ : state) {
    state.PauseTiming();
    ycrdt::Doc doc;
    doc.get_xml_fragment("default");
    if (!doc.apply_update(bytes)) fail("load");
    state.ResumeTiming();
    for (const Bytes& k : keys) {
      if (!doc.apply_update(k)) fail("keystroke");
    }
    state.PauseTiming();
    if (*doc.encode_state_as_update() != typed) fail("the typed state does not encode to Yjs's bytes");
    state.ResumeTiming();
  }
  state.counters["per_keystroke"] =
      benchmark::Counter(static_cast<double>(keys.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_ApplyKeystrokesToConcurrentPage)->Unit(benchmark::kMillisecond);

}  // namespace
