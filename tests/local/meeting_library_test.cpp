// The meeting library routes against the in-process server: the list from
// fabricated meeting folders, delete, reveal through the fake shell, and the
// transcript.

#include <gtest/gtest.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/local/meetings/meeting_library.h"
#include "apps/desktop/local/transcription/transcript.h"
#include "local/transcription_fixture.h"

namespace brantle::testing {
namespace {

namespace fs = std::filesystem;

// Exceptions are turned off here, so a reply body that is not JSON fails the later comparison
// instead of throwing out of the test.
Json parse(const Reply& r) { return Json::parse(r.body, nullptr, false); }

// Builds meeting folders through the TranscriptionFixture helpers and reads them back through the
// meeting library routes.
class MeetingLibrary : public TranscriptionFixture {
 protected:
  // Expects a 200 and returns the parsed array, in the order the route gave it.
  Json list() {
    Reply r = server().get("/api/desktop/meetings");
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r);
  }
  // Keeps the route's order, which the ordering tests compare entry by entry.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& m : list()) ids.push_back(m["id"]);
    return ids;
  }
  // The tests below show the three answers: 204 with an empty body, 404 for an unknown id, and 422
  // while the meeting is busy.
  Reply del(const std::string& id) { return server().call("DELETE", "/api/desktop/meetings/" + id); }
};

// Before any meeting is made, the meetings folder does not exist, and the route still answers an
// empty array.
TEST_F(MeetingLibrary, NoMeetingsFolderIsAnEmptyList) {
  ASSERT_FALSE(fs::exists(meetings_dir()));
  Reply r = server().get("/api/desktop/meetings");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
}

// The body is compared as exact text, so the keys must come out in byte order. The size is the sum
// of both track files: 3,200,044 + 3,232,043 = 6,432,087 bytes. The duration is 100 s, since
// 3,231,999 data bytes at 32,000 bytes a second round down to 100.
TEST_F(MeetingLibrary, SummaryHasItsKeysInByteOrder) {
  make_meeting("m1", march(1, 9), 44 + 3'200'000, 44 + 3'231'999, march(1, 10, 0, 1), "Zoom");
  Reply r = server().get("/api/desktop/meetings");
  EXPECT_EQ(r.body,
            R"([{"app":"Zoom","duration_s":100,"ended_at":"2026-03-01T10:00:01Z","id":"m1","size_bytes":6432087,)"
            R"("started_at":"2026-03-01T09:00:00Z","transcript":{"state":"none"}}])");
}

// The duration is the longer track, rounded down to whole seconds at 32,000 data bytes a second.
// For "me-longer", others has 32,000 bytes (1 s) and me has 96,000 bytes (3 s), so the duration is
// 3. The size is the two files' byte sizes added, headers included.
TEST_F(MeetingLibrary, TrackSizesGiveDurationAndSize) {
  struct Case {
    const char* id;
    std::optional<std::uintmax_t> others, me;
    std::uint64_t duration_s, size;
  };
  const std::vector<Case> cases = {
      {"headers-only", 44, 44, 0, 88},
      {"shorter-than-a-header", 10, std::nullopt, 0, 10},
      {"both-round-down", 44 + 3'200'000, 44 + 3'231'999, 100, 6'432'087},
      {"me-longer", 44 + 32'000, 44 + 96'000, 3, 128'088},
      {"me-missing", 44 + 64'000, std::nullopt, 2, 64'044},
      {"no-tracks", std::nullopt, std::nullopt, 0, 0},
  };
  // Each case starts an hour after the one before it on the same day.
  int hour = 0;
  for (const auto& c : cases) make_meeting(c.id, march(2, hour++), c.others, c.me);
  // A folder with other files: only the two tracks count.
  write_file(meeting_dir("me-missing") / "transcript.txt", std::string(5000, 'x'));
  // The list must hold exactly one entry per case, so the folder holding transcript.txt must not
  // add an entry.
  Json all = list();
  ASSERT_EQ(all.size(), cases.size());
  for (const auto& c : cases) {
    bool found = false;
    for (const auto& m : all) {
      if (m["id"] != c.id) continue;
      found = true;
      EXPECT_EQ(m["duration_s"], c.duration_s) << c.id;
      EXPECT_EQ(m["size_bytes"], c.size) << c.id;
    }
    EXPECT_TRUE(found) << c.id;
  }
  // The 96,000 data bytes of me.wav give 3000, and the missing me.wav of "me-missing" gives 0.
  EXPECT_EQ(local::track_duration(meeting_dir("me-longer") / "me.wav"), 3000u);
  EXPECT_EQ(local::track_duration(meeting_dir("me-missing") / "me.wav"), 0u);
}

// listed_names pulls entries from `next` until it gets nullopt, and it leaves out entries whose
// read failed. Fifteen failures in a row do not end the listing, while sixteen in a row do, as the
// last two cases show.
TEST(MeetingListing, AnEntryThatCannotBeReadIsSkippedAndTheListingGoesOn) {
  // A stand-in for the folder reads: a disk error on one entry cannot be
  // made on a real folder here.
  using Read = std::expected<std::optional<std::string>, int>;
  struct Case {
    const char* what;
    std::vector<Read> reads;
    std::vector<std::string> names;
  };
  // Builds n reads that each fail with EIO.
  auto fails = [](int n) { return std::vector<Read>(static_cast<std::size_t>(n), std::unexpected(EIO)); };
  // Takes `a` by value, adds `b` to its end and returns the result.
  auto join = [](std::vector<Read> a, const std::vector<Read>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"all readable", {Read("a"), Read("b"), Read(std::nullopt)}, {"a", "b"}},
      {"one unreadable entry in the middle", {Read("a"), std::unexpected(EIO), Read("b"), Read(std::nullopt)}, {"a", "b"}},
      {"the first entry unreadable", {std::unexpected(EUCLEAN), Read("b"), Read(std::nullopt)}, {"b"}},
      {"failures that are not in a row", join(join(join(fails(15), {Read("a")}), fails(15)), {Read("b"), Read(std::nullopt)}), {"a", "b"}},
      {"a folder that stopped answering", join({Read("a")}, fails(16)), {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t at = 0;
    // Hands out the case's reads in order. A call past the end records a failure, so each case
    // also checks that the listing stopped at the nullopt or after the run of failures.
    auto next = [&]() -> Read {
      if (at < c.reads.size()) return c.reads[at++];
      ADD_FAILURE() << "read past the end of the listing";
      return std::nullopt;
    };
    EXPECT_EQ(local::listed_names(next), c.names);
  }
}

// The list is ordered by start, newest first. Equal starts keep the order in which the folder is
// read. Folders whose meeting.json is missing, cannot be read or holds a malformed id are left
// out, and so are plain files.
TEST_F(MeetingLibrary, NewestFirstEqualStartsInListingOrderAndUnreadableFoldersLeftOut) {
  make_meeting("old", march(1, 8));
  make_meeting("new", march(3, 8), 44, 44, march(3, 9));
  make_meeting("same-1", march(2, 8));
  make_meeting("same-2", march(2, 8));
  make_meeting("same-3", march(2, 8));
  make_meeting("interrupted", march(2, 7));
  // Left out: no meeting.json, a damaged one, a plain file, a malformed stored id.
  fs::create_directories(meeting_dir("empty"));
  fs::create_directories(meeting_dir("damaged"));
  write_file(meeting_dir("damaged") / "meeting.json", R"({"id":"damaged","started_at":"noon"})");
  write_file(meetings_dir() / "stray.txt", "x");
  make_meeting("dotted", march(4, 8));
  write_file(meeting_dir("dotted") / "meeting.json",
             local::meeting_meta_text(local::Meta{"a.b", std::nullopt, march(4, 8), std::nullopt}));
  // Listed under its stored id, which no other route reaches.
  make_meeting("renamed", march(1, 7));
  write_file(meeting_dir("renamed") / "meeting.json",
             local::meeting_meta_text(local::Meta{"stored-id", std::nullopt, march(1, 7), std::nullopt}));

  // The expected order of the equal starts comes from iterating the folder itself, not from the
  // order the folders were made.
  std::vector<std::string> same_order;
  for (const auto& e : fs::directory_iterator(meetings_dir())) {
    auto name = e.path().filename().string();
    if (name.rfind("same-", 0) == 0) same_order.push_back(name);
  }
  std::vector<std::string> expected = {"new"};
  expected.insert(expected.end(), same_order.begin(), same_order.end());
  // "stored-id" comes last because it started at 07:00 on the first, the earliest start.
  expected.insert(expected.end(), {"interrupted", "old", "stored-id"});
  EXPECT_EQ(listed_ids(), expected);

  for (const auto& m : list()) {
    if (m["id"] == "interrupted") {
      EXPECT_TRUE(m["ended_at"].is_null());
    }
    if (m["id"] == "new") {
      EXPECT_EQ(m["ended_at"], "2026-03-03T09:00:00Z");
    }
  }
  // The routes find meetings by folder name, so the stored id reaches neither the transcript nor
  // delete, and the folder stays.
  EXPECT_EQ(server().get("/api/desktop/meetings/stored-id/transcript").status, 404);
  EXPECT_EQ(del("stored-id").status, 404);
  EXPECT_TRUE(fs::exists(meeting_dir("renamed")));
}

// While recording, only "older" is listed. After 3 s of virtual time and a stop, the new meeting
// comes first with a 3 s duration.
TEST_F(MeetingLibrary, TheRecordingIsListedOnlyAfterItsStop) {
  make_meeting("older", march(1, 8));
  ASSERT_EQ(post("/api/desktop/meeting/start").status, 200);
  const std::string id = status()["recording"]["id"];
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"older"}));
  advance(std::chrono::seconds(3));
  ASSERT_EQ(post("/api/desktop/meeting/stop").status, 200);
  Json all = list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], id);
  EXPECT_TRUE(all[0]["ended_at"].is_string());
  EXPECT_EQ(all[0]["duration_s"], 3);
  EXPECT_EQ(all[0]["transcript"], (Json{{"state", "none"}}));
}

// "running" is held by its planned "wait_go" step, so "queued" waits behind it. Delete answers 422
// for the running recording and for both transcriptions.
TEST_F(MeetingLibrary, DeleteRefusesWhileRecordedOrTranscribedAndRemovesTheFolder) {
  install_model();
  make_meeting("done", march(1, 8));
  make_meeting("running", march(1, 9));
  make_meeting("queued", march(1, 10));
  spawner->plan("running", "wait_go\ntranscript\n");
  ASSERT_EQ(post("/api/desktop/meeting/start").status, 200);
  const std::string recorded = status()["recording"]["id"];

  const Json busy = {{"error", "Cancel the transcription before deleting the recording"}};
  Reply r = del(recorded);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(parse(r), (Json{{"error", "Stop the recording before deleting it"}}));
  ASSERT_EQ(transcribe("running").status, 200);
  ASSERT_EQ(transcribe("queued").body, R"({"state":"queued"})");
  r = del("running");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(parse(r), busy);
  r = del("queued");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(parse(r), busy);
  r = del("unknown");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(parse(r), (Json{{"error", "Not found"}}));

  // A transcript in the folder does not block deleting it, and the whole folder goes.
  write_file(meeting_dir("done") / "transcript.json", "{}");
  r = del("done");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(fs::exists(meeting_dir("done")));
  EXPECT_EQ(server().get("/api/desktop/meetings/done/transcript").status, 404);
  for (const auto& id : listed_ids()) EXPECT_NE(id, "done");

  // Once the transcriptions are idle and the recording has stopped, the deletes succeed. Only
  // "running" is left.
  go("running");
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(del("queued").status, 204);
  ASSERT_EQ(post("/api/desktop/meeting/stop").status, 200);
  EXPECT_EQ(del(recorded).status, 204);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"running"}));
}

// Reveal passes the absolute path of the microphone track to the shell and answers 204. A shell
// failure becomes a 500 carrying the shell's message.
TEST_F(MeetingLibrary, RevealAsksTheShellForTheMicrophoneTrack) {
  auto folder = make_meeting("m1", march(1, 8), 44, std::nullopt);
  Reply r = post("/api/desktop/meetings/m1/reveal");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(shell->calls_of("reveal_in_folder"), (std::vector<std::optional<std::string>>{(folder / "me.wav").string()}));
  EXPECT_TRUE(fs::path(*shell->calls_of("reveal_in_folder")[0]).is_absolute());

  r = post("/api/desktop/meetings/nope/reveal");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(parse(r), (Json{{"error", "Not found"}}));

  shell->fail_reveal("No file manager answered");
  r = post("/api/desktop/meetings/m1/reveal");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parse(r), (Json{{"error", "No file manager answered"}}));
}

// With no shell set, a known meeting gets "Not available" and an unknown one gets "Not found",
// both with status 404.
TEST(MeetingLibraryWithoutShell, RevealIsNotAvailableButAnUnknownMeetingIsNotFound) {
  TestServer server;
  auto folder = server.dir() / "meetings" / "m1";
  fs::create_directories(folder);
  write_file(folder / "meeting.json",
             local::meeting_meta_text(local::Meta{"m1", std::nullopt, march(1, 8), std::nullopt}));
  Reply r = server.call("POST", "/api/desktop/meetings/m1/reveal");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Not available"})");
  r = server.call("POST", "/api/desktop/meetings/m2/reveal");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Not found"})");
}

// A transcript.json that does not parse, here cut by its last byte, gives a 404, and the list
// shows the transcript state as "none".
TEST_F(MeetingLibrary, TranscriptIsServedOnlyWhenItReads) {
  auto folder = make_meeting("m1", march(1, 8));
  Reply r = server().get("/api/desktop/meetings/m1/transcript");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Not found"})");

  std::string good = read_file(fs::path(BRANTLE_SOURCE_DIR) / "tests/fixtures/transcripts/polish.json");
  write_file(folder / "transcript.json", good.substr(0, good.size() - 1));
  EXPECT_EQ(server().get("/api/desktop/meetings/m1/transcript").status, 404);
  EXPECT_EQ(list()[0]["transcript"], (Json{{"state", "none"}}));
  // A damaged outcome reads as absent too.
  write_file(folder / "transcription.json", R"({"state":"failed","at":"soon"})");
  EXPECT_EQ(list()[0]["transcript"], (Json{{"state", "none"}}));

  // Once transcript.json reads, the route answers with its text and its JSON form. The list
  // summary then shows the languages, the model and a segment count of 2.
  write_file(folder / "transcript.json", good);
  r = server().get("/api/desktop/meetings/m1/transcript");
  ASSERT_EQ(r.status, 200);
  auto t = local::parse_transcript(good);
  ASSERT_TRUE(t);
  EXPECT_EQ(r.body, json_dump(Json{{"text", local::transcript_text(t->segments)}, {"transcript", local::transcript_json(*t)}}));
  EXPECT_EQ(list()[0]["transcript"],
            Json::parse(R"({"languages":["pl","en"],"model":"base","segments":2,"state":"done"})"));
  // Every change of the file shows in the next list, in place or replaced.
  write_file(folder / "transcript.json",
             read_file(fs::path(BRANTLE_SOURCE_DIR) / "tests/fixtures/transcripts/empty.json"));
  EXPECT_EQ(list()[0]["transcript"]["segments"], 0);
  write_file(folder / "next.json", good);
  fs::rename(folder / "next.json", folder / "transcript.json");
  EXPECT_EQ(list()[0]["transcript"]["segments"], 2);
  fs::remove(folder / "transcript.json");
  EXPECT_EQ(list()[0]["transcript"], (Json{{"state", "none"}}));
}

}  // namespace
}  // namespace brantle::testing
