// One keystroke saved into a page document on a real workspace file, both
// ways in one run: the store's own save (decode the stored state, apply,
// encode, write) and the save through an open room, whose document stays
// decoded in memory. Pages of about 10 KB and 1 MB, and the B4 trace's final
// state when build/bench-data holds it (bench/run-b4 writes it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/documents/rooms.h"
#include "brantle-core/store/page_docs.h"
#include "brantle-core/store/store.h"
#include "support/temp_dir.h"
#include "support/yjs_updates.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace brantle;

constexpr std::uint64_t kAuthor = 1001;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The stored state of a page: paragraphs of ~100 characters (arg > 0 bytes),
// or the B4 final state (arg 0).
Bytes page_state(std::int64_t bytes) {
  if (bytes == 0) {
    std::ifstream in(std::string(BRANTLE_BINARY_DIR) + "/bench-data/automerge-paper.state.bin", std::ios::binary);
    if (!in) return {};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string line = "The quick brown fox jumps over the lazy dog while the editor keeps every keystroke safe. ";
  std::vector<std::string> texts;
  for (std::size_t n = 0; n * line.size() < static_cast<std::size_t>(bytes) * 9 / 10; ++n) texts.push_back(line);
  auto state = merge_doc_update({}, testing::paragraphs_update(kAuthor, texts));
  if (!state) die(state.error().text());
  return std::move(*state);
}

struct Workspace {
  testing::TempDir dir;
  std::shared_ptr<Store> store;
  Uuid page;

  explicit Workspace(const Bytes& state) {
    auto opened = open_store(dir.path() / "workspace.db");
    if (!opened) die(opened.error().text());
    store = std::move(*opened);
    auto id = store->create_page(std::nullopt, "Bench");
    if (!id) die(id.error().text());
    page = *id;
    if (auto r = store->store_page_document(page, false, "e", state); !r) die(r.error().text());
  }
};

// Keystrokes of one typist into a paragraph of its own: the first makes the
// paragraph (element, text and "x": clocks 0 to 2), each later one types
// after the previous character. Any page takes them, B4 included.
struct Typist {
  std::uint64_t client = 7007;
  std::uint64_t clock = 0;
  Bytes next() {
    if (clock == 0) {
      clock = 3;
      return testing::paragraphs_update(client, {"x"});
    }
    Bytes u = testing::insert_after_update(client, clock, client, clock - 1, "x");
    ++clock;
    return u;
  }
};

void BM_StoreSaveKeystroke(benchmark::State& st) {
  Bytes state = page_state(st.range(0));
  if (state.empty()) return st.SkipWithError("no B4 state: run bench/run-b4 first");
  Workspace ws(state);
  Typist typist;
  for (auto _ : st) {
    auto saved = ws.store->save_doc_update(ws.page, typist.next());
    if (!saved) return st.SkipWithError(saved.error().text().c_str());
  }
  st.counters["state_bytes"] = static_cast<double>(state.size());
}

void BM_RoomSaveKeystroke(benchmark::State& st) {
  Bytes state = page_state(st.range(0));
  if (state.empty()) return st.SkipWithError("no B4 state: run bench/run-b4 first");
  Workspace ws(state);
  local::Rooms rooms;
  auto page = ws.store->get_page(ws.page);
  auto member = rooms.join(ws.page, local::page_epoch(**page), state, ws.store->doc_version());
  Typist typist;
  const Uuid origin = Uuid::new_v4();
  for (auto _ : st) {
    auto ticket = std::make_shared<local::SaveTicket>();
    if (member.doc->submit(local::PendingSave{typist.next(), origin, ticket})) member.doc->drain(*ws.store);
    if (!ticket->outcome().value_or(false)) return st.SkipWithError("the save failed");
    while (!std::holds_alternative<local::DocReceiver::Empty>(member.receiver.try_recv())) {
    }
    // The compaction task folds a log past its bound beside the saves; do
    // that here, untimed, so the saves meet a log of the size they meet in
    // the server (otherwise it grows with every iteration).
    if (auto due = member.doc->compaction_due(std::chrono::hours(24)); due && *due <= std::chrono::steady_clock::now()) {
      st.PauseTiming();
      member.doc->compact(*ws.store);
      st.ResumeTiming();
    }
  }
  st.counters["state_bytes"] = static_cast<double>(state.size());
}

BENCHMARK(BM_StoreSaveKeystroke)->Arg(10 * 1024)->Arg(1024 * 1024)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomSaveKeystroke)->Arg(10 * 1024)->Arg(1024 * 1024)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
