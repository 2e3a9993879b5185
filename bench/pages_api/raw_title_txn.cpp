// The floor of the PATCH benchmark: one page's title written straight through
// SQLite, one transaction per write, on a workspace file the store made, with
// the connection set up as the store sets up its own (WAL journal, foreign
// keys, busy time-out, memory-mapped reads; synchronous left at its default).
// Prints the transactions per second. bench/pages_api/patch_run runs it
// beside PATCH /api/pages/{id} against brantle-headless.
// Usage: bench_raw_title_txn <workspace.db> [seconds]

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_raw_title_txn <workspace.db> [seconds]\n");
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db, "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode='WAL'", nullptr, nullptr, nullptr), db, "journal_mode");
  check(sqlite3_exec(db, "PRAGMA foreign_keys='ON'", nullptr, nullptr, nullptr), db, "foreign_keys");
  check(sqlite3_busy_timeout(db, 5000), db, "busy_timeout");
  check(sqlite3_exec(db, "PRAGMA mmap_size=1099511627776", nullptr, nullptr, nullptr), db, "mmap_size");

  sqlite3_stmt* pick = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT id FROM pages WHERE trashed=0 LIMIT 1", -1, &pick, nullptr), db, "prepare");
  if (sqlite3_step(pick) != SQLITE_ROW) {
    std::fprintf(stderr, "no page in %s\n", argv[1]);
    return 1;
  }
  const std::string id = reinterpret_cast<const char*>(sqlite3_column_text(pick, 0));
  sqlite3_finalize(pick);

  sqlite3_stmt *begin = nullptr, *update = nullptr, *commit = nullptr;
  check(sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr), db, "prepare");
  check(sqlite3_prepare_v2(db, "UPDATE pages SET title=?1, updated_at=?2 WHERE id=?3", -1, &update, nullptr), db,
        "prepare");
  check(sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), db, "prepare");
  check(sqlite3_bind_text(update, 3, id.c_str(), -1, SQLITE_TRANSIENT), db, "bind");

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  long n = 0;
  while (Clock::now() < until) {
    const std::string title = "Raw title " + std::to_string(n);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    check(sqlite3_step(begin), db, "begin");
    check(sqlite3_bind_text(update, 1, title.c_str(), -1, SQLITE_TRANSIENT), db, "bind");
    check(sqlite3_bind_int64(update, 2, now_ms), db, "bind");
    check(sqlite3_step(update), db, "update");
    check(sqlite3_step(commit), db, "commit");
    for (sqlite3_stmt* st : {begin, update, commit}) sqlite3_reset(st);
    ++n;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("raw title transactions: %ld in %.1f s = %.0f txn/s\n", n, elapsed, double(n) / elapsed);
  for (sqlite3_stmt* st : {begin, update, commit}) sqlite3_finalize(st);
  sqlite3_close(db);
}
