// The my-work list: task databases and their projects seeded as the sync
// cycle writes them, queried with a fixed "now", and a few requests to the
// running server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/work.h"
#include "local/pages_fixture.h"

namespace brantle::testing {
namespace {

using local::MyWorkList;
using local::TaskDue;

// 2024-05-01T10:00:00Z
constexpr std::int64_t kNowMs = 1714557600000;
// Every query and reply in this file takes its "now" from kNow, so due dates, overdue flags,
// staleness and the as_of text are all measured against this instant; moving it shifts the
// expectations of most tests.
const UtcTime kNow = UtcTime::from_ms(kNowMs);
// One day in milliseconds (24 × 60 × 60 × 1000); the staleness cases build their 14-day boundaries
// from it.
constexpr std::int64_t kDayMs = 86'400'000;

// The five properties the list reads under their default ids: owner, status, due, priority (a
// select with one labelled and one unlabelled option) and product. StatusMapping edits entry 1 and
// Priorities erases entry 3, so reordering the array breaks those tests.
Json default_schema() {
  return Json::parse(R"([
    {"id":"owner","name":"Owner","type":"person"},
    {"id":"status","name":"Status","type":"status"},
    {"id":"due","name":"Due","type":"date"},
    {"id":"priority","name":"Priority","type":"select","options":[{"id":"opt-high","label":"High"},{"id":"opt-raw"}]},
    {"id":"product","name":"Product","type":"text"}
  ])");
}

// Seeds rows straight through SQL, as the sync cycle would store them, and queries the list for
// the local user.
class MyWork : public PagesFixture {
 protected:
  // Every task built by mine() names this id as owner, so SetUp stops the test if the server has
  // no local user.
  void SetUp() override {
    auto me = local::local_user(server.state());
    ASSERT_TRUE(me.has_value());
    me_ = *Uuid::parse((*me)["id"].get<std::string>());
  }

  const Uuid& me() const { return me_; }

  // A task database: its page, its row and its task_projects row.
  Uuid add_database(const std::string& projects, Json schema = default_schema(), std::int64_t permission = 4) {
    // The database page takes the next created_at value, so databases added earlier sort first
    // when the list walks task databases in page order.
    Uuid page = make_page("Tasks");
    set_column(page, "created_at", ++created_);
    Uuid db = Uuid::new_v4();
    // permission defaults to 4; ATaskCarriesEveryKey lowers it to 2 to show that can_edit needs at
    // least 3.
    sql("INSERT INTO databases(id,page_id,title,schema,permission) VALUES(?1,?2,'Tasks',?3,?4)",
        {id_text(db), id_text(page), schema.dump(), permission});
    // The projects text is stored as given, not parsed here, so tests can pass "[ ]", an object or
    // "not json" and see how the query treats each.
    sql("INSERT INTO task_projects(database_id,projects) VALUES(?1,?2)", {id_text(db), projects});
    return db;
  }

  // A record of the database with its page and property fields.
  Uuid add_record(const Uuid& db, const Json& properties, const std::string& title = "Task") {
    // The record's page carries its title; pages_ remembers it so tests can later change that
    // page's permission, updated_at or trashed column, or delete it.
    Uuid page = make_page(title);
    Uuid record = Uuid::new_v4();
    // created_at comes from the same counter as the database pages, so records are ordered by the
    // order of add_record calls.
    sql("INSERT INTO records(id,database_id,page_id,created_at) VALUES(?1,?2,?3,?4)",
        {id_text(record), id_text(db), id_text(page), ++created_});
    // Each property becomes a field row keyed "p:" plus its id, holding the value's JSON dump:
    // {"status":"planned"} is stored as field p:status with the text "planned" in quotes.
    for (auto it = properties.begin(); it != properties.end(); ++it) {
      sql("INSERT INTO fields(entity_id,field,value,hlc) VALUES(?1,?2,?3,'x')",
          {id_text(record), "p:" + it.key(), it->dump()});
    }
    pages_[record] = page;
    return record;
  }

  // Properties of a task of mine with the given status.
  Json mine(Json extra = Json::object()) {
    // update() replaces whole keys, so an extra "owner" discards this list entirely; passing a
    // bare id string instead of an array is how OwnersAndProjects makes a record that is not
    // listed.
    Json p = {{"owner", Json::array({me().to_string()})}, {"status", "planned"}};
    p.update(extra);
    return p;
  }

  // Runs my_work_query against server state with its default limit; on failure it records the
  // error and returns an empty list, so later expectations fail instead of dereferencing an empty
  // result.
  MyWorkList query(UtcTime now = kNow) {
    auto r = local::my_work_query(server.state(), me(), now);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? std::move(*r) : MyWorkList{};
  }

  // The one task of the list.
  Json only_task(UtcTime now = kNow) {
    // Expects exactly one task; on an empty list it returns a null Json, so the caller's lookups
    // still run and fail by comparison.
    auto list = query(now);
    EXPECT_EQ(list.tasks.size(), 1u);
    return list.tasks.empty() ? Json() : list.tasks[0];
  }

  std::map<Uuid, Uuid> pages_;  // record -> its page

 private:
  Uuid me_;
  // Starts at 1000 and only ever grows; TheReplyKeepsTheFirstThousandTasks writes its own
  // created_at values from 10'000 on, after the rows this counter has produced.
  std::int64_t created_ = 1'000;
};

// A single project with id p1 named Launch; tasks of databases seeded with it report these as
// project_id and project_name.
const char* kOneProject = R"([{"project_id":"p1","name":"Launch"}])";

TEST_F(MyWork, AnEmptyWorkspaceAnswersTheEmptyList) {
  // The route takes its now from the store's clock, so pinning the clock to kNowMs makes as_of
  // read kNow.
  store().time().set([] { return std::uint64_t{kNowMs}; });
  Reply r = server.get("/api/my-work");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"as_of":"2024-05-01T10:00:00Z","projects":[],"signals_truncated":false,"tasks":[],)"
            R"("tasks_truncated":false,"totals":{"blocked":0,"done":0,"in_progress":0,"overdue":0,"review":0,)"
            R"("total":0,"unassigned":0},"truncated":false})");
  // Fractions appear only when not zero.
  store().time().set([] { return std::uint64_t{kNowMs + 500}; });
  // Half a second later the fraction appears with millisecond precision, as .500.
  EXPECT_EQ(body_json(server.get("/api/my-work"))["as_of"], "2024-05-01T10:00:00.500Z");
}

TEST_F(MyWork, ATaskCarriesEveryKey) {
  Uuid db = add_database(kOneProject);
  Uuid other = Uuid::new_v4();
  // The owner list mixes another user, me, a non-id string and a number; owner_ids keeps only the
  // two UUID strings, in their order.
  Uuid rec = add_record(db, mine({{"owner", Json::array({other.to_string(), me().to_string(), "not an id", 5})},
                                  {"status", "in_progress"},
                                  {"due", "2024-05-02"},
                                  {"priority", "opt-high"}}),
                        "Write the plan");
  Json task = only_task();
  // A date-only due of 2024-05-02 runs to the end of that day, so due_at is midnight UTC on 05-03;
  // the option id opt-high is shown as its label High.
  Json want = {{"assigned", true},
               {"can_edit", true},
               {"database_id", db.to_string()},
               {"due_at", "2024-05-03T00:00:00Z"},
               {"id", rec.to_string()},
               {"issues", Json::array()},
               {"overdue", false},
               {"owner_ids", Json::array({other.to_string(), me().to_string()})},
               {"page_id", pages_[rec].to_string()},
               {"priority", "High"},
               {"project_id", "p1"},
               {"project_name", "Launch"},
               {"status", "in_progress"},
               {"title", "Write the plan"}};
  EXPECT_EQ(task, want);

  // can_edit needs 3 on both the page and the database.
  set_column(pages_[rec], "permission", std::int64_t{2});
  EXPECT_EQ(only_task()["can_edit"], false);
  set_column(pages_[rec], "permission", std::int64_t{3});
  sql("UPDATE databases SET permission=2", {});
  EXPECT_EQ(only_task()["can_edit"], false);
  // Without its page row: no title, no edit, but still a task.
  sql("DELETE FROM pages WHERE id=?1", {id_text(pages_[rec])});
  Json orphan = only_task();
  EXPECT_EQ(orphan["can_edit"], false);
  EXPECT_EQ(orphan["title"], "");
}

// The table fixes how read_task_due reads a due value: a date alone ends at the next midnight, in
// UTC or in the given zone (Warsaw at +02:00 gives 22:00Z the day before); an explicit offset wins
// over the zone; fractions keep at most nine digits; a local time in the spring gap is invalid,
// while the repeated autumn hour takes the later instant, +01:00; a range ends after its end date.
TEST(TaskDueValues, ReadAsTheListReadsThem) {
  struct Case {
    const char* value;  // JSON
    const char* due;    // the due_at text; "" for invalid, "none" for no due date
  };
  // 101 characters between the quotes, one more than the 100-byte value read below.
  const std::string long_text = "\"2024-05-01T10:00:00" + std::string(81, '0') + "Z\"";
  const Case cases[] = {
      {R"("2024-05-01")", "2024-05-02T00:00:00Z"},
      {R"({"start":"2024-05-01","timezone":"Europe/Warsaw"})", "2024-05-01T22:00:00Z"},
      {R"("2024-05-01T10:00")", ""},
      {R"({"start":"2024-05-01T10:00","timezone":"Europe/Warsaw"})", "2024-05-01T08:00:00Z"},
      {R"({"start":"2024-05-01T10:00:30"})", "2024-05-01T10:00:30Z"},
      {R"("2024-05-01T10:00:00+02:00")", "2024-05-01T08:00:00Z"},
      {R"({"start":"2024-05-01T10:00:00+02:00","timezone":"Asia/Tokyo"})", "2024-05-01T08:00:00Z"},
      {R"("2024-05-01T10:00:00.5Z")", "2024-05-01T10:00:00.500Z"},
      {R"("2024-05-01T10:00:00.000001Z")", "2024-05-01T10:00:00.000001Z"},
      {R"("2024-05-01T10:00:00.1234567891Z")", "2024-05-01T10:00:00.123456789Z"},
      {R"({"start":"2024-03-31T02:30","timezone":"Europe/Warsaw"})", ""},
      {R"({"start":"2024-10-27T02:30","timezone":"Europe/Warsaw"})", "2024-10-27T01:30:00Z"},
      {R"({"start":"2024-05-01","timezone":"Mars/Olympus"})", ""},
      {R"({"start":"2024-05-01","timezone":5})", ""},
      {R"({"start":"2024-05-01","timezone":null})", "2024-05-02T00:00:00Z"},
      {R"({"start":"2024-05-01","end":"2024-05-03"})", "2024-05-04T00:00:00Z"},
      {R"({"start":"2024-05-01","end":""})", "2024-05-02T00:00:00Z"},
      {R"({"start":"2024-05-01","end":null})", "2024-05-02T00:00:00Z"},
      {R"({"start":"2024-05-01","end":5})", ""},
      {R"({"end":""})", ""},
      {R"({"start":7})", ""},
      {R"("2024-02-30")", ""},
      {R"("tomorrow")", ""},
      {R"(5)", ""},
      {R"([])", ""},
      {R"(null)", "none"},
      {R"("")", "none"},
      {long_text.c_str(), ""},
  };
  // "none" expects Kind::None, an empty expectation Kind::Invalid, and anything else Kind::At,
  // whose instant is checked through format_rfc3339.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TaskDue due = local::read_task_due(Json::parse(c.value));
    if (std::string(c.due) == "none") {
      EXPECT_EQ(due.kind, TaskDue::Kind::None);
    } else if (std::string(c.due).empty()) {
      EXPECT_EQ(due.kind, TaskDue::Kind::Invalid);
    } else {
      ASSERT_EQ(due.kind, TaskDue::Kind::At);
      EXPECT_EQ(format_rfc3339(due.at), c.due);
    }
  }
  // 100 bytes is still read.
  std::string hundred = "2024-05-01T10:00:00." + std::string(79, '0') + "Z";
  ASSERT_EQ(hundred.size(), 100u);
  EXPECT_EQ(local::read_task_due(Json(hundred)).kind, TaskDue::Kind::At);
}

TEST_F(MyWork, DueBoundariesAndIssues) {
  Uuid db = add_database(kOneProject);
  // Each case clears all records so only_task sees just this one, and sets its page's updated_at,
  // which the staleness check measures from.
  auto task_for = [&](Json props, std::int64_t updated_ms) {
    sql("DELETE FROM records", {});
    Uuid rec = add_record(db, mine(std::move(props)));
    set_column(pages_[rec], "updated_at", updated_ms);
    return only_task();
  };
  struct Case {
    const char* name;
    Json props;
    std::int64_t updated_ms;
    bool overdue;
    std::vector<std::string> issues;
  };
  const std::string now_text = format_rfc3339(kNow);
  // Due exactly at now is already overdue, a second later is not; review goes stale only past 14
  // days, so 14 days plus 1 ms is stale and exactly 14 days is not; idea never goes stale, done is
  // never overdue but still reports a bad due; issues are compared as whole arrays, so their order
  // matters.
  const std::vector<Case> cases = {
      {"due at now", {{"due", now_text}}, kNowMs, true, {"overdue"}},
      {"due a second later", {{"due", "2024-05-01T10:00:01Z"}}, kNowMs, false, {}},
      {"review, 14 days and 1 s", {{"status", "review"}}, kNowMs - 14 * kDayMs - 1000, false,
       {"awaiting_review", "stale_work"}},
      {"review, 14 days and 1 ms", {{"status", "review"}}, kNowMs - 14 * kDayMs - 1, false,
       {"awaiting_review", "stale_work"}},
      {"review, exactly 14 days", {{"status", "review"}}, kNowMs - 14 * kDayMs, false, {"awaiting_review"}},
      {"idea is never stale", {{"status", "idea"}}, 0, false, {}},
      {"blocked and late",
       {{"status", "blocked"}, {"due", "2024-04-01"}},
       0,
       true,
       {"blocked", "overdue", "stale_work"}},
      {"done is never overdue", {{"status", "done"}, {"due", "2024-04-01"}}, 0, false, {}},
      {"done keeps invalid_due", {{"status", "done"}, {"due", "soon"}}, 0, false, {"invalid_due"}},
      {"unmapped", {{"status", "someday"}, {"due", 5}}, kNowMs, false, {"invalid_due", "workflow_unmapped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json task = task_for(c.props, c.updated_ms);
    EXPECT_EQ(task["overdue"], c.overdue);
    EXPECT_EQ(task["issues"], Json(c.issues));
  }
}

TEST_F(MyWork, StatusMapping) {
  // With a statuses map, "Closed" reads as done, a name left out of the map ("idea") reads
  // unknown, and a non-string mapping (review: 5) maps nothing.
  Uuid mapped = add_database(R"([{"project_id":"p","config":{"statuses":{"done":"Closed","review":5}}}])");
  Uuid closed = add_record(mapped, mine({{"status", "Closed"}}));
  Uuid idea = add_record(mapped, mine({{"status", "idea"}}));
  Uuid review = add_record(mapped, mine({{"status", "review"}}));
  Json no_status_schema = Json::parse(R"([{"id":"owner","name":"Owner","type":"person"}])");
  // A schema without a status property, or one whose status property is text, leaves every task's
  // status unknown whatever the field holds.
  Uuid plain = add_database(kOneProject, no_status_schema);
  Uuid unlisted = add_record(plain, mine({{"status", "done"}}));
  Json text_schema = default_schema();
  text_schema[1]["type"] = "text";
  Uuid wrong_type = add_record(add_database(kOneProject, text_schema), mine({{"status", "done"}}));
  // status_property_id points the reader at "state", so the record reads review even though its
  // "status" field says done.
  Uuid custom = add_database(R"([{"project_id":"p","config":{"status_property_id":"state"}}])",
                             Json::parse(R"([{"id":"owner","name":"O","type":"person"},
                                             {"id":"state","name":"S","type":"select"}])"));
  Uuid custom_rec = add_record(custom, mine({{"state", "review"}, {"status", "done"}}));

  std::map<Uuid, std::string> want = {{closed, "done"},     {idea, "unknown"},       {review, "unknown"},
                                      {unlisted, "unknown"}, {wrong_type, "unknown"}, {custom_rec, "review"}};
  auto list = query();
  ASSERT_EQ(list.tasks.size(), want.size());
  for (const auto& task : list.tasks) {
    auto id = *Uuid::parse(task["id"].get<std::string>());
    EXPECT_EQ(task["status"], want[id]) << id.to_string();
    bool unmapped = want[id] == "unknown";
    auto issues = task["issues"];
    // workflow_unmapped is among the issues exactly when the status reads unknown.
    EXPECT_EQ(std::find(issues.begin(), issues.end(), Json("workflow_unmapped")) != issues.end(), unmapped);
  }
}

TEST_F(MyWork, Priorities) {
  Uuid db = add_database(kOneProject);
  // 200 characters of which some are four-byte emoji: the cut counts
  // characters, not bytes or UTF-16 units.
  std::string long_text;
  // Each loop turn appends two characters: "bé" on even turns, "a" plus a four-byte emoji on odd
  // ones. 100 turns give 200 characters; the first 60 turns are the first 120, which is where the
  // priority is cut.
  for (int i = 0; i < 100; ++i) long_text += i % 2 ? "a\xF0\x9F\x98\x80" : "b\xC3\xA9";
  std::string first_120;
  for (int i = 0; i < 60; ++i) first_120 += i % 2 ? "a\xF0\x9F\x98\x80" : "b\xC3\xA9";
  struct Case {
    Json value;
    std::string priority;
  };
  // Numbers print as text (2.5 gives "2.5"), strings keep their case, an option id becomes its
  // label, while a boolean or an array gives no priority.
  const std::vector<Case> cases = {
      {2, "2"},
      {2.5, "2.5"},
      {"p2", "p2"},
      {"P2", "P2"},
      {"opt-high", "High"},
      {"opt-raw", "opt-raw"},  // an option without a label keeps the value
      {long_text, first_120},
      {true, ""},
      {Json::array({"opt-high"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    sql("DELETE FROM records", {});
    add_record(db, mine({{"priority", c.value}}));
    EXPECT_EQ(only_task()["priority"], c.priority);
  }
  // Without the property in the schema there is no priority.
  Json schema = default_schema();
  // Entry 3 of default_schema is priority.
  schema.erase(3);
  sql("UPDATE databases SET schema=?1", {schema.dump()});
  EXPECT_EQ(only_task()["priority"], "");
}

TEST_F(MyWork, OwnersAndProjects) {
  // Project order decides the match: product A, alone or in a list, picks the filtered project b;
  // the integer 1 picks the project without an id, while 1.0 does not match it and falls through
  // to the first unfiltered project, a, as does a task with no product.
  Uuid db = add_database(R"([
      {"project_id":"b","name":"Filtered","config":{"product_filter":{"property_id":"product","value":"A"}}},
      {"name":"No id","config":{"product_filter":{"property_id":"product","value":1}}},
      {"project_id":"a","name":"Old name"},
      {"project_id":"a","name":{"any":"value"}},
      {"project_id":7,"name":"Never reached"}
    ])");
  auto owners_with_me_at = [&](std::size_t index) {
    Json owners = Json::array();
    for (std::size_t i = 0; i < index; ++i) owners.push_back(Uuid::new_v4().to_string());
    owners.push_back(me().to_string());
    return owners;
  };
  std::string upper = me().to_string();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  Uuid a = add_record(db, mine({{"product", "A"}}));
  Uuid in_list = add_record(db, mine({{"product", Json::array({"B", "A"})}}));
  Uuid one = add_record(db, mine({{"product", 1}}));
  Uuid one_float = add_record(db, mine({{"product", 1.0}}));
  Uuid none = add_record(db, mine());
  add_record(db, mine({{"owner", me().to_string()}}));  // a single id, not a list: no task
  // Owners are only looked at in their first 100 places: my id at the 101st place makes no task,
  // at the 100th it does.
  add_record(db, mine({{"owner", owners_with_me_at(100)}}));  // 101st place: no task
  Uuid place_100 = add_record(db, mine({{"owner", owners_with_me_at(99)}}));
  // An upper-case copy of my id still matches, and owner_ids reports it in lower case, as tasks[6]
  // shows.
  Uuid upper_case = add_record(db, mine({{"owner", Json::array({upper})}}));
  add_record(db, {{"owner", Json::array({Uuid::new_v4().to_string()})}});  // someone else's
  Uuid trashed = add_record(db, mine());
  set_column(pages_[trashed], "trashed", std::int64_t{1});

  auto list = query();
  std::map<std::string, Json> project_of;
  for (const auto& t : list.tasks) project_of[t["id"].get<std::string>()] = t["project_id"];
  std::map<std::string, Json> want = {{a.to_string(), "b"},           {in_list.to_string(), "b"},
                                      {one.to_string(), nullptr},     {one_float.to_string(), "a"},
                                      {none.to_string(), "a"},        {place_100.to_string(), "a"},
                                      {upper_case.to_string(), "a"}};
  EXPECT_EQ(project_of, want);
  // Tasks in record order.
  ASSERT_EQ(list.tasks.size(), 7u);
  EXPECT_EQ(list.tasks[0]["id"], a.to_string());
  EXPECT_EQ(list.tasks[6]["id"], upper_case.to_string());
  EXPECT_EQ(list.tasks[6]["owner_ids"], Json::array({me().to_string()}));
  EXPECT_EQ(list.tasks[2]["project_name"], "No id");
  // Projects by id in byte order, a later element's name replacing an earlier.
  EXPECT_EQ(list.projects, Json::parse(R"([{"id":"a","name":{"any":"value"}},{"id":"b","name":"Filtered"}])"));
}

TEST_F(MyWork, TaskDatabasesInPageOrderAndRowsThatAreNotRead) {
  // The first database's page was created earlier, so its record comes first although it was added
  // second.
  Uuid first = add_database(R"([{"project_id":"one"}])");
  Uuid second = add_database(R"([{"project_id":"two"}])");
  Uuid r2 = add_record(second, mine());
  Uuid r1 = add_record(first, mine());
  auto list = query();
  ASSERT_EQ(list.tasks.size(), 2u);
  EXPECT_EQ(list.tasks[0]["id"], r1.to_string());
  EXPECT_EQ(list.tasks[1]["id"], r2.to_string());

  // Exactly "[]" is not read at all; "[ ]" is read and gives nothing; a
  // projects value that is not a list gives nothing.
  Uuid spaced = add_database("[ ]");
  add_record(spaced, mine());
  Uuid object = add_database(R"({"project_id":"x"})");
  add_record(object, mine());
  // A trashed database page is not read, whatever its row holds.
  Uuid trashed = add_database("not json");
  sql("UPDATE pages SET trashed=1 WHERE id=(SELECT page_id FROM databases WHERE id=?1)", {id_text(trashed)});
  EXPECT_EQ(query().tasks.size(), 2u);
  // Projects without a name are listed with a null name.
  EXPECT_EQ(query().projects, Json::parse(R"([{"id":"one","name":null},{"id":"two","name":null}])"));

  // A database id that is not a UUID: ignored while its projects are "[]".
  Uuid page = make_page("Broken");
  // A database row whose id is not a UUID: skipped while its projects text is exactly "[]", read
  // and rejected with 400 once it is "[ ]".
  sql("INSERT INTO databases(id,page_id) VALUES('abc',?1)", {id_text(page)});
  sql("INSERT INTO task_projects(database_id,projects) VALUES('abc','[]')", {});
  EXPECT_EQ(server.get("/api/my-work").status, 200);
  sql("UPDATE task_projects SET projects='[ ]' WHERE database_id='abc'", {});
  Reply bad_id = server.get("/api/my-work");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(bad_id.body, R"({"error":"invalid ID abc"})");
  sql("DELETE FROM task_projects WHERE database_id='abc'", {});

  // Projects text that is not valid JSON fails the whole request with 500 and an "invalid data"
  // error.
  sql("UPDATE task_projects SET projects='[{' WHERE database_id=?1", {id_text(first)});
  Reply bad_json = server.get("/api/my-work");
  EXPECT_EQ(bad_json.status, 500);
  EXPECT_EQ(body_json(bad_json)["error"].get<std::string>().rfind("Internal error: invalid data: ", 0), 0u)
      << bad_json.body;
}

TEST_F(MyWork, TheReplyKeepsTheFirstThousandTasks) {
  Uuid db = add_database(kOneProject);
  // One transaction for the whole seed; record pages are left out (a task
  // without its page row is still a task).
  auto seeded = store::write(store(), [&](store::Connection& c) -> CoreResult<void> {
    const std::string owners = Json::array({me().to_string()}).dump();
    for (int i = 0; i < 1500; ++i) {
      std::string rec = id_text(Uuid::new_v4());
      // Statuses cycle done, review, blocked by i % 3, and every due date lies a month before
      // kNow, so only the done tasks are not overdue.
      const char* status = i % 3 == 0 ? "\"done\"" : i % 3 == 1 ? "\"review\"" : "\"blocked\"";
      for (const auto& [sql_text, params] : std::vector<std::pair<std::string, std::vector<store::SqlValue>>>{
               {"INSERT INTO records(id,database_id,page_id,created_at) VALUES(?1,?2,?3,?4)",
                {rec, id_text(db), id_text(Uuid::new_v4()), std::int64_t{10'000 + i}}},
               {"INSERT INTO fields(entity_id,field,value,hlc) VALUES(?1,'p:owner',?2,'x')", {rec, owners}},
               {"INSERT INTO fields(entity_id,field,value,hlc) VALUES(?1,'p:status',?2,'x')", {rec, status}},
               {"INSERT INTO fields(entity_id,field,value,hlc) VALUES(?1,'p:due',?2,'x')",
                {rec, std::string("\"2024-04-01\"")}}}) {
        // The first failing statement ends the transaction with its error, so a partial seed shows
        // as seeded being an error.
        if (auto r = c.execute(sql_text, params); !r) return fail(r.error());
      }
    }
    return {};
  });
  ASSERT_TRUE(seeded.has_value());
  auto list = query();
  EXPECT_EQ(list.tasks.size(), 1500u);
  // my_work_reply keeps the first 1000 of the 1500 tasks and sets both truncated and
  // tasks_truncated.
  Json reply = local::my_work_reply(std::move(list), kNow);
  EXPECT_EQ(reply["tasks"].size(), 1000u);
  EXPECT_EQ(reply["truncated"], true);
  EXPECT_EQ(reply["tasks_truncated"], true);
  EXPECT_EQ(reply["signals_truncated"], false);
  // Counted over the kept tasks only: 334 done, 333 review, 333 blocked.
  EXPECT_EQ(reply["totals"], Json::parse(R"({"blocked":333,"done":334,"in_progress":0,"overdue":666,)"
                                         R"("review":333,"total":1000,"unassigned":0})"));
  EXPECT_EQ(reply["as_of"], "2024-05-01T10:00:00Z");

  // The handler builds only the tasks it sends: the same reply, byte for byte.
  auto limited = local::my_work_query(server.state(), me(), kNow, local::kMyWorkTaskLimit);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->tasks.size(), 1000u);
  EXPECT_TRUE(limited->more);
  EXPECT_EQ(json_dump(local::my_work_reply(std::move(*limited), kNow)), json_dump(reply));
  // "More" means a task past the limit exists, not that the limit was reached.
  for (std::size_t limit : {1499u, 1500u, 1501u}) {
    auto r = local::my_work_query(server.state(), me(), kNow, limit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->more, limit < 1500) << limit;
    EXPECT_EQ(r->tasks.size(), std::min<std::size_t>(limit, 1500)) << limit;
  }
}

TEST(MyWorkReaders, ConfigAndSchema) {
  Json config = Json::parse(R"({"owner_property_id":"who","status_property_id":5})");
  // A string value is used as it stands, a non-string value gives "" rather than the default, and
  // a missing key or a config that is not an object gives the default.
  EXPECT_EQ(local::config_property_id(config, "owner_property_id", "owner"), "who");
  EXPECT_EQ(local::config_property_id(config, "status_property_id", "status"), "");
  EXPECT_EQ(local::config_property_id(config, "due_property_id", "due"), "due");
  EXPECT_EQ(local::config_property_id(Json::array(), "due_property_id", "due"), "due");

  // schema_property skips entries that are not objects, returns the first entry with a matching
  // id, and gives nullptr for an unknown id or a schema that is not an array; schema_has_property
  // also needs the entry's type in the given list, so an entry without a type fails.
  Json schema = Json::parse(R"([5,{"id":"x","type":"date"},{"id":"x","type":"person"},{"id":"y"}])");
  ASSERT_NE(local::schema_property(schema, "x"), nullptr);
  EXPECT_EQ((*local::schema_property(schema, "x"))["type"], "date");  // the first one
  EXPECT_EQ(local::schema_property(schema, "z"), nullptr);
  EXPECT_EQ(local::schema_property(Json::object({{"x", 1}}), "x"), nullptr);
  EXPECT_TRUE(local::schema_has_property(schema, "x", {"status", "date"}));
  EXPECT_FALSE(local::schema_has_property(schema, "x", {"person"}));
  EXPECT_FALSE(local::schema_has_property(schema, "y", {"person"}));
}

}  // namespace
}  // namespace brantle::testing
