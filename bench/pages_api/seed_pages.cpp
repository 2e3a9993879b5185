// Fills a data folder's workspace.db with pages for the pages-API benchmark:
// N top-level pages, each with about B bytes of stored plain text made of
// words from a fixed vocabulary. Every page holds the word "harbour" once
// (a query that hits every page); "quokka" appears nowhere (a full scan that
// finds nothing). Usage: bench_pages_seed <data folder> [pages] [bytes]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "brantle-core/store/ids.h"
#include "brantle-core/store/page_changes.h"
#include "brantle-core/store/search_index.h"
#include "brantle-core/store/store_internal.h"

namespace {

constexpr const char* kWords[] = {
    "plan",    "meeting", "budget",  "review", "design",  "launch",  "notes",   "draft",  "client", "release",
    "roadmap", "agenda",  "summary", "team",   "project", "quarter", "metrics", "goal",   "risk",   "owner",
    "status",  "update",  "écoute",  "naïve",  "Zürich",  "straße",  "日本語",   "привет", "update", "follow",
};

std::string page_text(std::uint64_t seed, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 32);
  std::uint64_t x = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  std::size_t words = 0;
  while (out.size() < bytes) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    const char* w = kWords[(x >> 33) % std::size(kWords)];
    if (!out.empty()) out += (++words % 12 == 0) ? "\n" : " ";
    out += w;
    if (words == 700) out += " harbour";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brantle;
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_pages_seed <data folder> [pages] [bytes]\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  const long pages = argc > 2 ? std::atol(argv[2]) : 10'000;
  const long bytes = argc > 3 ? std::atol(argv[3]) : 20'480;
  std::filesystem::create_directories(dir);
  auto store = open_store(dir / "workspace.db");
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().text().c_str());
    return 1;
  }
  // One transaction for the whole fill: the benchmark measures reads.
  auto r = store::write(**store, [&](store::Connection& conn) -> CoreResult<void> {
    for (long i = 0; i < pages; ++i) {
      Uuid id = Uuid::new_v4();
      auto hlc = (*store)->clock().tick(conn);
      if (!hlc) return fail(hlc.error());
      auto title = fmt::format("Page {:05} {}", i, kWords[i % std::size(kWords)]);
      if (auto ins = store::insert_local_page(conn, id, std::nullopt, title, store::kDefaultPageIcon, *hlc); !ins) {
        return ins;
      }
      auto t = conn.execute("UPDATE page_docs SET text=?1 WHERE page_id=?2",
                            {page_text(static_cast<std::uint64_t>(i), static_cast<std::size_t>(bytes)), id_text(id)});
      if (!t) return fail(t.error());
    }
    return {};
  });
  if (!r) {
    std::fprintf(stderr, "fill: %s\n", r.error().text().c_str());
    return 1;
  }
  auto db_bytes = [&] {
    auto n = store::read(**store, [](store::Connection& conn) -> CoreResult<std::int64_t> {
      auto pages = conn.query_value("PRAGMA page_count");
      auto size = conn.query_value("PRAGMA page_size");
      if (!pages || !size || !pages->has_value() || !size->has_value()) return 0;
      return std::get<std::int64_t>(**pages) * std::get<std::int64_t>(**size);
    });
    return n ? *n : 0;
  };
  const std::int64_t before = db_bytes();
  // Index the texts now, as a workspace that has been searched before.
  auto indexed = store::write(**store, [](store::Connection& conn) {
    return store::refresh_search_index(conn, std::numeric_limits<std::int64_t>::max());
  });
  if (!indexed) {
    std::fprintf(stderr, "index: %s\n", indexed.error().text().c_str());
    return 1;
  }
  std::printf("%ld pages of %ld bytes in %s\n", pages, bytes, (dir / "workspace.db").c_str());
  std::printf("database %.1f MB, search index %.1f MB (texts %.1f MB)\n", before / 1e6,
              static_cast<double>(db_bytes() - before) / 1e6, static_cast<double>(pages) * bytes / 1e6);
  return 0;
}
