// The page-document save path: one small update (a keystroke) merged into a
// stored document and the new plain text extracted, as every WebSocket
// update is saved; and the plain-text walk alone on a loaded document.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "brantle-core/store/page_docs.h"
#include "support/yjs_updates.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace brantle;

// Both the stored paragraphs and the keystroke's left neighbour belong to kAuthor, so every size
// can take the same kind of keystroke.
constexpr std::uint64_t kAuthor = 1001;
// The keystroke is written by this second client, so it is a new item by another client inserted
// into the author's text.
constexpr std::uint64_t kTypist = 2002;

// The last character's clock is filled in by paragraphs_update, so the keystroke can name that
// character as its left origin.
struct StoredDoc {
  Bytes state;
  std::uint64_t last_char_clock = 0;
};

// A stored state of about `bytes` bytes: paragraphs of ~100 characters.
const StoredDoc& stored_doc(std::size_t bytes) {
  // Built documents are kept per requested size, so every benchmark with the same argument reuses
  // one build, made outside its timed loop; std::map nodes never move, so the returned references
  // stay valid.
  static std::map<std::size_t, StoredDoc> made;
  auto it = made.find(bytes);
  if (it != made.end()) return it->second;
  const std::string line = "The quick brown fox jumps over the lazy dog while the editor keeps every keystroke safe. ";
  auto texts_for = [&](std::size_t n) {
    std::vector<std::string> texts;
    // The index suffix makes every paragraph's text different.
    for (std::size_t i = 0; i < n; ++i) texts.push_back(line + std::to_string(i));
    return texts;
  };
  const std::size_t sample = 100;
  // The size of one paragraph is estimated from a 100-paragraph sample; for example, a 10,000-byte
  // sample gives 100 bytes each, so a 1 MiB request (1,048,576 bytes) makes 10,485 paragraphs, and
  // any request smaller than one paragraph still gets one.
  std::size_t per_paragraph = testing::paragraphs_update(kAuthor, texts_for(sample)).size() / sample;
  std::vector<std::string> texts = texts_for(std::max<std::size_t>(1, bytes / per_paragraph));
  StoredDoc doc;
  auto state = merge_doc_update({}, testing::paragraphs_update(kAuthor, texts, &doc.last_char_clock));
  if (!state) {
    std::fprintf(stderr, "building the document failed: %s\n", state.error().text().c_str());
    std::abort();
  }
  doc.state = std::move(*state);
  return made.emplace(bytes, std::move(doc)).first->second;
}

void BM_SaveKeystroke(benchmark::State& st) {
  const StoredDoc& doc = stored_doc(static_cast<std::size_t>(st.range(0)));
  // The keystroke is built once, and the stored state is never changed, so each iteration merges
  // the same update into the same document rather than into a growing one.
  Bytes keystroke = testing::insert_after_update(kTypist, 0, kAuthor, doc.last_char_clock, "x");
  for (auto _ : st) {
    auto merged = merge_doc_update(doc.state, keystroke);
    auto text = doc_plain_text(*merged);
    benchmark::DoNotOptimize(merged);
    benchmark::DoNotOptimize(text);
  }
  // The counter reports the real state size, which is only near the requested argument.
  st.counters["state_bytes"] = static_cast<double>(doc.state.size());
}
BENCHMARK(BM_SaveKeystroke)->Arg(10 * 1024)->Arg(1024 * 1024)->Arg(8 * 1024 * 1024)->Unit(benchmark::kMillisecond);

// The three steps of the save one by one, to show where the time goes.
void BM_LoadDoc(benchmark::State& st) {
  const StoredDoc& doc = stored_doc(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) {
    auto d = load_doc(doc.state);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_LoadDoc)->Arg(10 * 1024)->Arg(1024 * 1024)->Arg(8 * 1024 * 1024)->Unit(benchmark::kMillisecond);

void BM_EncodeState(benchmark::State& st) {
  const StoredDoc& doc = stored_doc(static_cast<std::size_t>(st.range(0)));
  // The document is decoded once, outside the loop, so only encoding is timed; an empty state
  // vector asks for the whole document.
  auto d = load_doc(doc.state);
  for (auto _ : st) {
    auto bytes = d->encode_state_as_update(ycrdt::StateVector{});
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeState)->Arg(10 * 1024)->Arg(1024 * 1024)->Arg(8 * 1024 * 1024)->Unit(benchmark::kMillisecond);

void BM_PlainTextWalk(benchmark::State& st) {
  const StoredDoc& doc = stored_doc(static_cast<std::size_t>(st.range(0)));
  auto d = load_doc(doc.state);
  // The fragment is looked up once, so the loop times only the walk.
  auto fragment = default_fragment(*d);
  for (auto _ : st) {
    auto text = fragment_plain_text(fragment);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PlainTextWalk)->Arg(10 * 1024)->Arg(1024 * 1024)->Arg(8 * 1024 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
