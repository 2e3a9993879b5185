// Replays the B4 editing trace (automerge-paper) through libs/ycrdt. The
// inputs are made by Yjs with bench/js/make-trace.mjs (see bench/README.md);
// YCRDT_BENCH_DATA names their folder (default: build/bench-data).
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
#include "ycrdt/update.h"

namespace {

using Bytes = std::vector<uint8_t>;

// state is Yjs's encoded final state, updates are the edits in order and text is the expected
// final paragraph text.
struct Trace {
  Bytes state;
  std::vector<Bytes> updates;
  std::string text;
};

// Reads the whole file. A missing file exits with 1 and a hint.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "missing %s: run node bench/js/make-trace.mjs first\n", path.c_str());
    std::exit(1);
  }
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Loaded once on first use and shared by every benchmark. Each benchmark calls it before its timed
// loop.
const Trace& trace() {
  static const Trace t = [] {
    const char* env = std::getenv("YCRDT_BENCH_DATA");
    std::string dir = env ? env : std::string(BRANTLE_SOURCE_DIR) + "/build/bench-data";
    Trace t;
    t.state = read_file(dir + "/automerge-paper.state.bin");
    Bytes all = read_file(dir + "/automerge-paper.updates.bin");
    // The updates file is a run of length-prefixed byte strings. A read error exits with 1.
    ycrdt::Decoder d(all);
    while (!d.at_end()) {
      auto u = d.read_var_bytes();
      if (!u) std::exit(1);
      t.updates.emplace_back(u->begin(), u->end());
    }
    Bytes text = read_file(dir + "/automerge-paper.text.txt");
    t.text.assign(text.begin(), text.end());
    return t;
  }();
  return t;
}

// Returns the text of the first child of the first child of the "default" fragment, or an empty
// string when either level has no children.
std::string paragraph_text(ycrdt::Doc& doc) {
  auto paras = doc.get_xml_fragment("default").children();
  if (paras.empty()) return {};
  auto texts = paras[0].children();
  return texts.empty() ? std::string() : texts[0].text_utf8();
}

// glibc's count of heap bytes in use. The differences below measure what a document holds while it
// is alive.
size_t heap_in_use() { return mallinfo2().uordblks; }

// Exits on a wrong result, so wrong output never reaches the timings.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark result wrong: %s\n", what);
    std::exit(1);
  }
}

void BM_LoadWithText(benchmark::State& state) {
  const Trace& t = trace();
  size_t heap = 0;
  for (auto _ : state) {
    size_t before = heap_in_use();
    ycrdt::Doc doc;
    doc.get_xml_fragment("default");
    check(doc.apply_update(t.state).has_value(), "load");
    std::string text = paragraph_text(doc);
    // Measured while doc and text are still alive. The counter reports the last iteration's value.
    heap = heap_in_use() - before;
    benchmark::DoNotOptimize(text.data());
    check(text.size() == t.text.size(), "loaded text");
  }
  state.counters["doc_heap_MB"] = double(heap) / 1e6;
}

void BM_ApplyEditsOneByOne(benchmark::State& state) {
  const Trace& t = trace();
  size_t heap = 0;
  for (auto _ : state) {
    size_t before = heap_in_use();
    ycrdt::Doc doc;
    doc.get_xml_fragment("default");
    for (const auto& u : t.updates) check(doc.apply_update(u).has_value(), "apply");
    heap = heap_in_use() - before;
    // The comparisons with Yjs's text and state are left out of the timing.
    state.PauseTiming();
    check(paragraph_text(doc) == t.text, "text after one-by-one apply");
    check(*doc.encode_state_as_update() == t.state, "state after one-by-one apply");
    state.ResumeTiming();
  }
  state.counters["edits"] = double(t.updates.size());
  state.counters["doc_heap_MB"] = double(heap) / 1e6;
}

// One document, loaded once, is shared by the encode and diff benchmarks.
ycrdt::Doc& loaded() {
  static ycrdt::Doc doc = [] {
    ycrdt::Doc d;
    d.get_xml_fragment("default");
    check(d.apply_update(trace().state).has_value(), "load");
    return d;
  }();
  return doc;
}

// Halves every client's clock (1,000 becomes 500), so a diff must send roughly the second half of
// each client's structs.
Bytes half_state_vector() {
  ycrdt::StateVector sv = loaded().state_vector();
  for (auto& [client, clock] : sv) clock /= 2;
  return ycrdt::encode_state_vector(sv);
}

void BM_EncodeState(benchmark::State& state) {
  auto& doc = loaded();
  for (auto _ : state) {
    auto u = doc.encode_state_as_update();
    benchmark::DoNotOptimize(u->data());
  }
  check(*doc.encode_state_as_update() == trace().state, "encoded state equals Yjs's");
}

void BM_EncodeStateVector(benchmark::State& state) {
  auto& doc = loaded();
  for (auto _ : state) {
    auto sv = doc.encode_state_vector();
    benchmark::DoNotOptimize(sv.data());
  }
}

void BM_DiffAgainstHalfStateVector(benchmark::State& state) {
  auto& doc = loaded();
  Bytes sv = half_state_vector();
  for (auto _ : state) {
    auto u = doc.encode_state_as_update(sv);
    benchmark::DoNotOptimize(u->data());
  }
}

// Diffs straight from the encoded state bytes, without building a Doc.
void BM_DiffUpdateWithoutDoc(benchmark::State& state) {
  Bytes sv = half_state_vector();
  for (auto _ : state) {
    auto u = ycrdt::diff_update(trace().state, sv);
    benchmark::DoNotOptimize(u->data());
  }
}

void BM_MergeUpdates(benchmark::State& state) {
  const Trace& t = trace();
  // Takes views over the first range(0) updates: Arg(1000) merges edits 0 to 999. SetComplexityN
  // lets Complexity() fit the time against that count.
  std::vector<std::span<const uint8_t>> parts(t.updates.begin(), t.updates.begin() + state.range(0));
  for (auto _ : state) {
    auto m = ycrdt::merge_updates(parts);
    check(m.has_value(), "merge");
    benchmark::DoNotOptimize(m->data());
  }
  state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK(BM_LoadWithText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyEditsOneByOne)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeState)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeStateVector)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiffAgainstHalfStateVector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffUpdateWithoutDoc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeUpdates)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Arg(10000)->Arg(16000)
    ->Unit(benchmark::kMillisecond)->Complexity();

BENCHMARK_MAIN();
