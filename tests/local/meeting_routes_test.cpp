// The /api/desktop/meeting routes in process: the status, the start body,
// the settings and the device lists (recording itself: meeting_recorder_test).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "local/meeting_fixture.h"

namespace brantle::testing {
namespace {

namespace fs = std::filesystem;

using MeetingRoutes = MeetingFixture;

// The idle status is compared as exact text, so the key set, key order and default values are all
// fixed. size() counts the message in bytes.
TEST_F(MeetingRoutes, IdleStatusHasExactlyItsKeys) {
  Reply r = server().get("/api/desktop/meeting");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"available":true,"consent_message":"Heads-up: I'm recording this meeting to take notes with Brantle. )"
            R"(Let me know if you'd rather I didn't.","consent_reminder":true,"detected":null,"detection":true,)"
            R"("input":null,"output":null,"recording":null})");
  EXPECT_EQ(status()["consent_message"].get<std::string>().size(), 102u);
}

// Pause, resume, stop and dismiss all answer the plain status while idle. None creates a folder or
// calls the shell.
TEST_F(MeetingRoutes, IdleRoutesAnswerTheStatus) {
  for (const char* path : {"/api/desktop/meeting/pause", "/api/desktop/meeting/resume", "/api/desktop/meeting/stop",
                           "/api/desktop/meeting/dismiss"}) {
    Reply r = post(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(Json::parse(r.body), status()) << path;
  }
  EXPECT_EQ(meeting_folders(), 0u);
  EXPECT_TRUE(shell->calls_of("set_recording").empty());
}

// One start request and the outcome expected from it.
struct StartCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status;
  // nullptr means the recording started with a null app.
  Json app;  // the recording's app when it started
};

// Only a label given in exact case and without padding is kept as app. An unknown or altered label
// still starts, with a null app. Without a Content-Type the body is ignored, whatever it holds.
// Text/plain gets 415, broken JSON 400, and wrong shapes 422.
TEST_F(MeetingRoutes, StartBodyAndLabel) {
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  const StartCase cases[] = {
      {"label", json, R"({"app":"Zoom"})", 200, "Zoom"},
      {"other case", json, R"({"app":"zoom"})", 200, nullptr},
      {"spaces", json, R"({"app":" Zoom"})", 200, nullptr},
      {"unknown", json, R"({"app":"Skype"})", 200, nullptr},
      {"null", json, R"({"app":null,"other":1})", 200, nullptr},
      {"empty object", json, "{}", 200, nullptr},
      {"no content type", {}, R"({"app":"Zoom"})", 200, nullptr},
      {"no content type, not JSON", {}, "garbage", 200, nullptr},
      {"text/plain", {{"Content-Type", "text/plain"}}, R"({"app":"Zoom"})", 415, nullptr},
      {"not JSON", json, "{", 400, nullptr},
      {"app not text", json, R"({"app":5})", 422, nullptr},
      {"not an object", json, R"(["Zoom"])", 422, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder count before the call shows whether this case created one.
    const std::size_t before = meeting_folders();
    Reply r = server().call("POST", "/api/desktop/meeting/start", c.headers, c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      // The HTTP layer's plain-text refusal; nothing was started.
      EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
      // A refusal leaves the folder count as it was.
      EXPECT_EQ(meeting_folders(), before);
      EXPECT_TRUE(status()["recording"].is_null());
      continue;
    }
    Json rec = Json::parse(r.body)["recording"];
    EXPECT_EQ(rec["app"], c.app);
    EXPECT_EQ(meeting_folders(), before + 1);
    // Each case must stop, since a start during a recording is refused.
    ASSERT_EQ(post("/api/desktop/meeting/stop").status, 200);
    advance(std::chrono::seconds(1));  // the next start gets a folder of its own second
  }
}

// The refused second start changes nothing in the first recording: same id, same app, elapsed
// still 3. It adds no folder, opens no third stream and drops neither stream.
TEST_F(MeetingRoutes, SecondStartLeavesTheFirstRecordingAlone) {
  ASSERT_EQ(post_json("/api/desktop/meeting/start", R"({"app":"Teams"})").status, 200);
  Json first = status()["recording"];
  advance(std::chrono::seconds(3));
  Reply r = post_json("/api/desktop/meeting/start", R"({"app":"Zoom"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"({"error":"A meeting is already being recorded"})");
  Json now = status()["recording"];
  EXPECT_EQ(now["id"], first["id"]);
  EXPECT_EQ(now["app"], "Teams");
  EXPECT_EQ(now["elapsed_s"], 3);
  EXPECT_EQ(meeting_folders(), 1u);
  for (auto& s : capture->streams()) EXPECT_FALSE(s->dropped());
  EXPECT_EQ(capture->streams().size(), 2u);
}

// The prefs file is deleted before each step, so its existence afterwards proves that step saved.
// Unicode spaces are trimmed as well as ASCII ones. Null or an absent key keeps the old value.
// Whitespace-only clears it to null. Unknown keys are ignored.
TEST_F(MeetingRoutes, SettingsTrimStoreAndSave) {
  const fs::path prefs_path = state().prefs.path();
  struct Step {
    const char* body;
    Json output;  // the reply's output afterwards
  };
  const Step steps[] = {
      {R"({"output":"\u00a0Speakers "})", "Speakers"},
      {R"({"output":null})", "Speakers"},
      {R"({})", "Speakers"},
      {R"({"output":"  "})", nullptr},
      {R"({"output":"\u2003\t"})", nullptr},
      {R"({"output":" Kopfhörer ","unknown":[1]})", "Kopfhörer"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body);
    fs::remove(prefs_path);
    Reply r = patch_settings(s.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body)["output"], s.output);
    // Every call that gets this far rewrites the file.
    ASSERT_TRUE(fs::exists(prefs_path));
    auto saved = local::read_prefs(prefs_path);
    // The saved file matches the reply step by step.
    EXPECT_EQ(saved.meeting_output, s.output.is_null() ? std::nullopt
                                                       : std::optional<std::string>(s.output.get<std::string>()));
  }
  // Changing input and consent_reminder leaves the output stored by the last step.
  Reply r = patch_settings(R"({"input":"My mic","consent_reminder":false})");
  Json body = Json::parse(r.body);
  EXPECT_EQ(body["input"], "My mic");
  EXPECT_EQ(body["consent_reminder"], false);
  EXPECT_EQ(body["output"], "Kopfhörer");
}

// One badly typed field rejects the whole patch, even beside a valid field such as "output":"X". A
// non-object body is refused too. The file stays byte-identical, and a patch without Content-Type
// gets 415.
TEST_F(MeetingRoutes, SettingsRefuseWrongTypesBeforeChangingAnything) {
  ASSERT_EQ(patch_settings(R"({"output":"Speakers"})").status, 200);
  const std::string before = read_file(state().prefs.path());
  for (const char* body : {R"({"output":"X","detection":"no"})", R"({"consent_reminder":1})", R"({"input":true})",
                           R"({"output":["a"],"detection":false})", R"("text")"}) {
    SCOPED_TRACE(body);
    Reply r = patch_settings(body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(read_file(state().prefs.path()), before);
  }
  EXPECT_EQ(server().call("PATCH", "/api/desktop/meeting/settings", {}, "{}").status, 415);
  EXPECT_EQ(status()["output"], "Speakers");
  EXPECT_EQ(status()["detection"], true);
}

// Turning detection on keeps the current offer. Turning it off clears both the offer and the
// watch's app list in the same reply.
TEST_F(MeetingRoutes, DetectionOffClearsTheOfferAtOnce) {
  state().meeting_watch.with([](local::MeetingWatch& w) {
    w.apps = {"Zoom", "Slack"};
    w.detected = "Zoom";
  });
  EXPECT_EQ(status()["detected"], "Zoom");
  Json on = Json::parse(patch_settings(R"({"detection":true})").body);
  EXPECT_EQ(on["detected"], "Zoom");
  Json off = Json::parse(patch_settings(R"({"detection":false})").body);
  EXPECT_EQ(off["detection"], false);
  EXPECT_TRUE(off["detected"].is_null());
  EXPECT_TRUE(state().meeting_watch.snapshot().apps.empty());
}

// The save fails because the prefs path is now a folder. The reply is a 500, yet the new values
// are already in memory. The watch keeps its offer because clearing it waits for a successful
// save.
TEST_F(MeetingRoutes, FailedSaveAnswers500AndKeepsTheValueInMemory) {
  state().meeting_watch.with([](local::MeetingWatch& w) {
    w.apps = {"Zoom"};
    w.detected = "Zoom";
  });
  const fs::path prefs_path = state().prefs.path();
  fs::remove(prefs_path);
  fs::create_directory(prefs_path);  // a rename onto a folder fails even for root
  fs::create_directory(prefs_path / "keep");
  Reply r = patch_settings(R"({"output":"Speakers","detection":false})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(Json::parse(r.body)["error"].get<std::string>().starts_with("Internal error: ")) << r.body;
  Json now = status();
  EXPECT_EQ(now["output"], "Speakers");
  EXPECT_EQ(now["detection"], false);
  // The watch is only cleared after a successful save.
  EXPECT_EQ(now["detected"], "Zoom");
}

// Dismiss answers 200 even with nothing offered. During a recording it still moves the offered
// apps into the sorted dismissed set.
TEST_F(MeetingRoutes, DismissMovesTheOfferedAppsToDismissed) {
  Reply idle = post("/api/desktop/meeting/dismiss");
  EXPECT_EQ(idle.status, 200);
  state().meeting_watch.with([](local::MeetingWatch& w) {
    w.apps = {"Zoom", "Browser"};
    w.detected = "Zoom";
  });
  ASSERT_EQ(post("/api/desktop/meeting/start").status, 200);
  Json r = Json::parse(post("/api/desktop/meeting/dismiss").body);
  EXPECT_TRUE(r["detected"].is_null());
  EXPECT_FALSE(r["recording"].is_null());  // a running recording is not touched
  auto watch = state().meeting_watch.snapshot();
  EXPECT_EQ(watch.dismissed, (std::set<std::string>{"Browser", "Zoom"}));
}

// Each list is sorted by name. The duplicate "Speakers" appears once, and the nameless input is
// left out. TestMic is the fixture's own mic.
TEST_F(MeetingRoutes, DeviceListsSortedOnceEach) {
  capture->add_endpoint({"spk2", "Speakers", Direction::Output}, {});
  capture->add_endpoint({"hdmi", "HDMI", Direction::Output}, {});
  capture->add_endpoint({"noname", std::nullopt, Direction::Input}, {});
  capture->add_endpoint({"usb", "USB mic", Direction::Input}, {});
  Reply r = server().get("/api/desktop/meeting/devices");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"inputs":["TestMic","USB mic"],"outputs":["HDMI","Speakers"]})");

  // An unavailable input side empties only the inputs list.
  capture->set_unavailable(Direction::Input, true);
  EXPECT_EQ(server().get("/api/desktop/meeting/devices").body, R"({"inputs":[],"outputs":["HDMI","Speakers"]})");
}

// A server built without a capture layer lists no devices and refuses a start with both no-device
// messages.
TEST(MeetingRoutesWithoutCapture, NoCaptureLayerMeansNoDevices) {
  TestServer server;
  Reply r = server.get("/api/desktop/meeting/devices");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"inputs":[],"outputs":[]})");
  Reply start = server.call("POST", "/api/desktop/meeting/start");
  EXPECT_EQ(start.status, 422);
  EXPECT_EQ(Json::parse(start.body)["error"],
            "The sound of this computer (the other participants) cannot be recorded: no device. "
            "The microphone cannot be recorded: no device");
}

}  // namespace
}  // namespace brantle::testing
