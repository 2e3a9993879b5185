// Fills a data folder's workspace.db for the databases-API benchmark: one
// database with N records (each a record page with a title and three
// properties, as the records API writes them) and 50 ordinary pages, and
// prints the database id. Usage: bench_databases_seed <data folder> [records]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "brantle-core/store/fields.h"
#include "brantle-core/store/ids.h"
#include "brantle-core/store/page_changes.h"
#include "brantle-core/store/store_internal.h"

int main(int argc, char** argv) {
  using namespace brantle;
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_databases_seed <data folder> [records]\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  const long records = argc > 2 ? std::atol(argv[2]) : 5'000;
  std::filesystem::create_directories(dir);
  auto opened = open_store(dir / "workspace.db");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
    return 1;
  }
  Store& store = **opened;
  Json schema = Json::parse(R"([{"id":"status","name":"Status","type":"status"},)"
                            R"({"id":"points","name":"Points","type":"number"},{"id":"note","name":"Note","type":"text"}])");
  auto db = store.create_database("Bench", schema, std::nullopt, std::nullopt);
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().text().c_str());
    return 1;
  }
  auto row = store.get_database(*db);
  if (!row || !*row) return 1;
  const Uuid db_page = (*row)->page_id;
  // One transaction for the whole fill: the benchmark measures reads. The
  // rows are those of a record creation, without the outbox (standalone).
  auto r = store::write(store, [&](store::Connection& conn) -> CoreResult<void> {
    for (long i = 0; i < 50; ++i) {
      auto hlc = store.clock().tick(conn);
      if (!hlc) return fail(hlc.error());
      auto title = fmt::format("Page {:03}", i);
      if (auto p = store::insert_local_page(conn, Uuid::new_v4(), std::nullopt, title, store::kDefaultPageIcon, *hlc);
          !p) {
        return p;
      }
    }
    for (long i = 0; i < records; ++i) {
      auto hlc = store.clock().tick(conn);
      if (!hlc) return fail(hlc.error());
      Uuid record = Uuid::new_v4(), page = Uuid::new_v4();
      auto title = fmt::format("Task {:05} {}", i, i % 7 == 0 ? "harbour" : "plan");
      if (auto p = store::insert_local_page(conn, page, db_page, title, store::kDefaultPageIcon, *hlc); !p) return p;
      if (auto u = conn.execute("UPDATE pages SET record_id=?2 WHERE id=?1", {id_text(page), id_text(record)}); !u) {
        return fail(u.error());
      }
      if (auto u = conn.execute("INSERT INTO records(id,database_id,page_id,created_at) VALUES(?1,?2,?3,?4)",
                                {id_text(record), id_text(*db), id_text(page), conn.now_ms() + i});
          !u) {
        return fail(u.error());
      }
      const Json values[] = {Json(i % 3 == 0 ? "done" : "open"), Json(i % 13), Json(fmt::format("note {}", i))};
      const char* fields[] = {"p:status", "p:points", "p:note"};
      for (int f = 0; f < 3; ++f) {
        if (auto w = store::write_field(conn, record, fields[f], values[f], *hlc, false); !w) return w;
      }
      if (auto t = store::touch_log(conn, EntityKind::Record, record); !t) return t;
    }
    return {};
  });
  if (!r) {
    std::fprintf(stderr, "fill: %s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", id_text(*db).c_str());
  return 0;
}
