// Fills a data folder's workspace.db for the my-work and comments benchmark:
// D task databases (one project each, as the sync cycle records them) with R
// records in all, every one owned by the local user, with a status, a
// priority and due values in every form the list reads (dates, RFC 3339 with
// offsets, local times in a handful of zones); and one page with C comments.
// Prints the comment page's id. Usage:
//   bench_work_seed <data folder> [databases] [records] [comments]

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

namespace {

using namespace brantle;

// Schema given to every task database: a person owner, a status, a date due and a select priority
// whose only options are "hi" and "lo".
const char* kSchema = R"([{"id":"owner","name":"Owner","type":"person"},
{"id":"status","name":"Status","type":"status"},{"id":"due","name":"Due","type":"date"},
{"id":"priority","name":"Priority","type":"select","options":[{"id":"hi","label":"High"},{"id":"lo","label":"Low"}]}])";
// Statuses are picked by i % 7 and zones by i % 5 or (i / 4) % 5.
const char* kStatuses[] = {"idea", "planned", "in_progress", "review", "blocked", "done", "someday"};
const char* kZones[] = {"Europe/Warsaw", "America/New_York", "Asia/Tokyo", "Australia/Sydney", "UTC"};

// Picks one of four due forms by i % 4, with day = i % 28 + 1. For i = 6: day 7, case 2, zone
// kZones[1], giving {"start":"2026-12-07T10:00","timezone":"America/New_York"}. For i = 7: day 8,
// the range form, zone kZones[(7/4)%5] = kZones[1].
std::string due_value(long i) {
  int day = static_cast<int>(i % 28) + 1;
  switch (i % 4) {
    case 0: return fmt::format("\"2026-12-{:02}\"", day);
    case 1: return fmt::format("\"2026-12-{:02}T09:30:00.250+02:00\"", day);
    case 2: return fmt::format(R"({{"start":"2026-12-{:02}T10:00","timezone":"{}"}})", day, kZones[i % 5]);
    default: return fmt::format(R"({{"start":"2026-11-{:02}","end":"2026-12-{:02}","timezone":"{}"}})", day, day,
                                kZones[(i / 4) % 5]);
  }
}

// Makes a page with a fresh v4 id and stamps it with the next clock value, ticked on the caller's
// connection. A failure from the tick or from the insert becomes this function's error.
CoreResult<Uuid> new_page(Store& s, store::Connection& conn, const std::string& title) {
  Uuid id = Uuid::new_v4();
  auto hlc = s.clock().tick(conn);
  if (!hlc) return fail(hlc.error());
  if (auto r = store::insert_local_page(conn, id, std::nullopt, title, store::kDefaultPageIcon, *hlc); !r) {
    return fail(r.error());
  }
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_work_seed <data folder> [databases] [records] [comments]\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  // Defaults are 20 databases, 20,000 records and 1,000 comments. atol gives 0 for text that is
  // not a number.
  const long databases = argc > 2 ? std::atol(argv[2]) : 20;
  const long records = argc > 3 ? std::atol(argv[3]) : 20'000;
  const long comments = argc > 4 ? std::atol(argv[4]) : 1'000;
  std::filesystem::create_directories(dir);
  auto opened = open_store(dir / "workspace.db");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
    return 1;
  }
  Store& s = **opened;
  auto info = s.workspace_info();
  if (!info) {
    std::fprintf(stderr, "identity: %s\n", info.error().text().c_str());
    return 1;
  }
  // The local user of a workspace that never signed in.
  const std::string me = Uuid::new_v5(info->workspace_id, "mossa-desktop-user").to_string();
  Uuid comment_page;
  // One transaction for the whole fill: the benchmark measures reads.
  auto r = store::write(s, [&](store::Connection& conn) -> CoreResult<void> {
    for (long d = 0; d < databases; ++d) {
      auto page = new_page(s, conn, fmt::format("Tasks {}", d));
      if (!page) return fail(page.error());
      Uuid db = Uuid::new_v4();
      if (auto e = conn.execute("INSERT INTO databases(id,page_id,title,schema) VALUES(?1,?2,?3,?4)",
                                {id_text(db), id_text(*page), fmt::format("Tasks {}", d), std::string(kSchema)});
          !e) {
        return fail(e.error());
      }
      // Each database records one project, project-d.
      auto projects = fmt::format(R"([{{"project_id":"project-{}","name":"Project {}"}}])", d, d);
      if (auto e = conn.execute("INSERT INTO task_projects(database_id,projects) VALUES(?1,?2)",
                                {id_text(db), projects});
          !e) {
        return fail(e.error());
      }
      // Records are dealt round-robin: database d gets i = d, d+D, d+2D and so on, so every i
      // below records is used exactly once. With 20,000 over 20, each database gets 1,000. With 25
      // over 20, databases 0 to 4 get 2.
      for (long i = d; i < records; i += databases) {
        auto rpage = new_page(s, conn, fmt::format("Task {}", i));
        if (!rpage) return fail(rpage.error());
        std::string rec = id_text(Uuid::new_v4());
        // created_at is the record's index i, so creation order follows i.
        if (auto e = conn.execute("INSERT INTO records(id,database_id,page_id,created_at) VALUES(?1,?2,?3,?4)",
                                  {rec, id_text(db), id_text(*rpage), std::int64_t{i}});
            !e) {
          return fail(e.error());
        }
        // The owner list holds a random person and me, so every record includes the local user.
        // Priority cycles by i % 3 through "hi" (a schema option), "p2" (a string that is not an
        // option) and the bare number 3.
        const std::string props[][2] = {
            {"p:owner", fmt::format(R"(["{}","{}"])", id_text(Uuid::new_v4()), me)},
            {"p:status", fmt::format("\"{}\"", kStatuses[i % 7])},
            {"p:due", due_value(i)},
            {"p:priority", i % 3 == 0 ? "\"hi\"" : i % 3 == 1 ? "\"p2\"" : "3"},
        };
        for (const auto& [field, value] : props) {
          if (auto e = conn.execute("INSERT INTO fields(entity_id,field,value,hlc) VALUES(?1,?2,?3,'x')",
                                    {rec, field, value});
              !e) {
            return fail(e.error());
          }
        }
      }
    }
    // The comment page is created in the same transaction. Its id leaves the lambda through the
    // captured comment_page.
    auto page = new_page(s, conn, "Discussed page");
    if (!page) return fail(page.error());
    comment_page = *page;
    return {};
  });
  if (!r) {
    std::fprintf(stderr, "fill: %s\n", r.error().text().c_str());
    return 1;
  }
  // Comments are added after the fill has committed, one create_comment call each. The first
  // failure exits with 1.
  for (long i = 0; i < comments; ++i) {
    auto c = s.create_comment(comment_page, std::nullopt, fmt::format("Comment {} on this page, with some words", i));
    if (!c) {
      std::fprintf(stderr, "comment: %s\n", c.error().text().c_str());
      return 1;
    }
  }
  // Only the page id goes to stdout, so a calling script can capture it.
  std::printf("%s\n", comment_page.to_string().c_str());
  return 0;
}
