/*
 * Tests the meetings layer against temporary folders: id validation, finding a meeting folder by
 * id, creating a folder named from a start time with a numeric suffix when the name is taken, and
 * the exact text and parsing of meeting.json. read_file and write_file move raw bytes in binary
 * mode, so the byte-exact comparisons see exactly what was written. Each test builds its own
 * TempDir, so nothing carries over between tests.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apps/desktop/local/meetings/meetings.h"
#include "support/temp_dir.h"

namespace brantle::local {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Accepted ids are letters, digits and hyphens, from 1 to 40 bytes. The rejected ids show that
// empty or 41-byte ids, underscores, dots, "..", slashes, backslashes and non-ASCII bytes all
// fail.
TEST(MeetingId, ValidAndInvalid) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"20260102-030405", true},  {"20260102-030405-2", true}, {"a-Z-9", true},
      {std::string(40, 'a'), true}, {"", false},               {std::string(41, 'a'), false},
      {"a_b", false},             {"a.b", false},              {"..", false},
      {"a/b", false},             {"caf\xc3\xa9", false},      {"a\\b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_meeting_id(c.id), c.valid) << c.id;
}

TEST(FindMeeting, NeedsMeetingJsonAsAFileAndTouchesNothing) {
  TempDir dir;
  fs::path folder = dir.path() / "meetings" / "m1";
  fs::create_directories(folder);
  // The folder exists but has no meeting.json yet, so the lookup returns a 404 error instead of
  // the path.
  EXPECT_EQ(find_meeting(dir.path(), "m1").error().status, 404);
  write_file(folder / "meeting.json", "{}");
  ASSERT_TRUE(find_meeting(dir.path(), "m1"));
  EXPECT_EQ(*find_meeting(dir.path(), "m1"), folder);
  // Tracks alone do not make a meeting.
  write_file(folder / "me.wav", "x");
  // After this removal only a track remains in the folder, and the lookup must fail again with 404
  // "Not found".
  fs::remove(folder / "meeting.json");
  auto gone = find_meeting(dir.path(), "m1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status, 404);
  EXPECT_EQ(gone.error().message, "Not found");
  // meeting.json as a folder is not a meeting either.
  fs::create_directories(folder / "meeting.json");
  EXPECT_FALSE(find_meeting(dir.path(), "m1"));
  // Invalid ids, including ones that climb out through "..", get the same 404 status as an absent
  // meeting.
  for (std::string bad : std::vector<std::string>{"..", "../meetings/m1", "a.b", std::string(41, 'x')}) {
    auto r = find_meeting(dir.path(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 404);
  }
  // The lookups must not create anything on disk; no entry is expected above the meetings folder.
  EXPECT_FALSE(fs::exists(dir.path() / "meetings" / ".."/ "x"));
}

TEST(MeetingFolder, SuffixesWhenTheNameIsTaken) {
  TempDir dir;
  UtcTime t{1767323045, 500'000'000};  // 2026-01-02T03:04:05.5Z
  EXPECT_EQ(meeting_base_id(t), "20260102-030405");
  // A plain file of the base name also takes it.
  fs::create_directories(dir.path() / "meetings");
  // A plain file already using the base name makes the first folder take suffix -2, so any
  // existing entry, not only a folder, counts as taken, and suffixes start at 2.
  write_file(dir.path() / "meetings" / "20260102-030405", "");
  auto a = create_meeting_folder(dir.path(), t);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->id, "20260102-030405-2");
  EXPECT_TRUE(fs::is_directory(a->folder));
  // A second call with the same time skips the -2 folder it just made and takes -3.
  auto b = create_meeting_folder(dir.path(), t);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, "20260102-030405-3");
  EXPECT_EQ(b->folder, dir.path() / "meetings" / "20260102-030405-3");
}

TEST(MeetingFolder, CreatesTheMeetingsFolderAndParents) {
  TempDir dir;
  // The missing parents "deep" and "data" are created along with meetings; time {0, 0} gives the
  // id 19700101-000000.
  auto a = create_meeting_folder(dir.path() / "deep" / "data", UtcTime{0, 0});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, "19700101-000000");
  EXPECT_TRUE(fs::is_directory(dir.path() / "deep" / "data" / "meetings" / "19700101-000000"));
}

// The expected text fixes the format: two-space indentation, keys in the order id, app,
// started_at, ended_at, JSON null for an absent app or end time, and no newline after the closing
// brace.
TEST(MeetingMeta, ByteExactWhileRunningAndAfterTheFinish) {
  TempDir dir;
  Meta m{"20260102-030405", "Zoom", UtcTime{1767323045, 123'000'000}, std::nullopt};
  write_meeting_meta(dir.path(), m);
  EXPECT_EQ(read_file(dir / "meeting.json"),
            "{\n  \"id\": \"20260102-030405\",\n  \"app\": \"Zoom\",\n  \"started_at\": \"2026-01-02T03:04:05.123Z\",\n"
            "  \"ended_at\": null\n}");
  m.app.reset();
  // This is 3600 seconds after the start and has no fraction, so it is written as 04:04:05Z with
  // no decimal part.
  m.ended_at = UtcTime{1767326645, 0};
  write_meeting_meta(dir.path(), m);
  EXPECT_EQ(read_file(dir / "meeting.json"),
            "{\n  \"id\": \"20260102-030405\",\n  \"app\": null,\n  \"started_at\": \"2026-01-02T03:04:05.123Z\",\n"
            "  \"ended_at\": \"2026-01-02T04:04:05Z\"\n}");
  auto back = read_meeting_meta(dir.path());
  ASSERT_TRUE(back) << back.error();
  // Reading the file back must give an equal Meta, so the millisecond fraction and both nulls
  // survive the round trip.
  EXPECT_EQ(*back, m);
}

TEST(MeetingMeta, StartTimeFractions) {
  struct Case {
    std::int32_t nanos;
    std::string text;
  } cases[] = {{0, "2026-01-02T03:04:05Z"}, {123'000'000, "2026-01-02T03:04:05.123Z"},
               {123'456'700, "2026-01-02T03:04:05.123456700Z"}};
  for (const auto& c : cases) {
    std::string text = meeting_meta_text(Meta{"x", std::nullopt, UtcTime{1767323045, c.nanos}, std::nullopt});
    EXPECT_NE(text.find("\"started_at\": \"" + c.text + "\""), std::string::npos) << text;
  }
}

TEST(MeetingMeta, Reading) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"minimal", R"({"id":"a","started_at":"2026-01-02T03:04:05Z"})", true},
      {"offset", R"( {"id":"a","started_at":"2026-01-02T03:04:05+02:00","extra":[1]} )", true},
      {"nulls", R"({"id":"a","app":null,"started_at":"2026-01-02T03:04:05Z","ended_at":null})", true},
      {"no started_at", R"({"id":"a"})", false},
      {"no id", R"({"started_at":"2026-01-02T03:04:05Z"})", false},
      {"key twice", R"({"id":"a","id":"b","started_at":"2026-01-02T03:04:05Z"})", false},
      {"not an object", R"(["a"])", false},
      {"bad time", R"({"id":"a","started_at":"2026-01-02 03:04:05"})", false},
      {"app wrong type", R"({"id":"a","app":3,"started_at":"2026-01-02T03:04:05Z"})", false},
      {"trailing", R"({"id":"a","started_at":"2026-01-02T03:04:05Z"} x)", false},
      {"not json", "", false},
  };
  // The reader accepts whitespace around the object, unknown keys and a numeric offset. It rejects
  // a key given twice, text after the object, a wrong value type, a space instead of T, and an
  // empty file. Every accepted case leaves app and ended_at empty.
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "meeting.json", c.text);
    auto m = read_meeting_meta(dir.path());
    EXPECT_EQ(m.has_value(), c.ok) << c.name;
    if (m) {
      EXPECT_FALSE(m->app) << c.name;
      EXPECT_FALSE(m->ended_at) << c.name;
    }
  }
  TempDir dir;
  write_file(dir / "meeting.json", R"({"id":"a","started_at":"2026-01-02T03:04:05+02:00"})");
  // A +02:00 offset is converted to UTC on reading, so 03:04:05+02:00 becomes 01:04:05Z.
  EXPECT_EQ(format_rfc3339(read_meeting_meta(dir.path())->started_at), "2026-01-02T01:04:05Z");
  // A folder with no meeting.json gives an error rather than a default Meta.
  EXPECT_FALSE(read_meeting_meta(dir.path() / "missing"));
}

}  // namespace
}  // namespace brantle::local
