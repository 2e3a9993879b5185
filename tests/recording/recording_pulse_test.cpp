// Meeting recording end to end: brantle-headless as a child process inside
// tests/support/pulse-env (sink "spk" = "Speakers", sink "micsink" =
// "MicFeed" whose monitor is remapped to the source "mic" = "TestMic"),
// driven over HTTP with its session cookie. Sounds come from sox and
// espeak-ng, played with paplay.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/local/meetings/meetings.h"
#include "brantle-core/common/json.h"
#include "local/meeting_fixture.h"
#include "local/support.h"

// Passed to posix_spawnp so the server inherits the test's whole environment, including
// PULSE_RUNTIME_PATH.
extern char** environ;

namespace brantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server's warnings and errors are compared with these texts word for word.
constexpr const char* kMissing = "A chosen device is not connected; the system default is recorded instead";
// When neither side has a device, both messages come in one error, separated by ". ".
constexpr const char* kNoSides =
    "The sound of this computer (the other participants) cannot be recorded: no device. "
    "The microphone cannot be recorded: no device";

// Returns the command's standard output with trailing newlines removed, for example the module
// index printed by pactl load-module. A nonzero exit status fails the test but still returns the
// output.
std::string sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << command;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// brantle-headless (or a command that ends by exec-ing it), its address and
// session cookie; stopped with SIGTERM when the test ends.
class Headless {
 public:
  // Spawns the server with its stdout on a pipe and reads only the first line, waiting up to 30 s
  // for each byte. The line must start with the loopback prefix and contain the start key marker:
  // the digits between them become port_, and the text after the marker becomes the cookie value.
  // When the line does not match, port_ stays 0 and started() is false.
  explicit Headless(std::vector<std::string> argv) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char ch;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0 && ::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ::close(out[0]);
    const std::string head = "http://127.0.0.1:", key = "/__brantle/start?key=";
    auto at = line.find(key);
    if (line.rfind(head, 0) != 0 || at == std::string::npos) {
      ADD_FAILURE() << "no start address: " << line;
      return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(head.size(), at - head.size())));
    cookie_ = "brantle_desktop=" + line.substr(at + key.size());
  }
  // SIGTERM lets the server end normally; after kill9, pid_ is -1 and this step is skipped.
  ~Headless() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return port_ != 0; }
  pid_t pid() const { return pid_; }
  // SIGKILL gives the server no chance to finish its files, which is what the crash test inspects.
  void kill9() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Every request carries the session cookie; the JSON content type is added only when there is a
  // body.
  Reply call(const std::string& method, const std::string& target, const std::string& json_body = {}) {
    std::vector<std::pair<std::string, std::string>> headers{{"Cookie", cookie_}};
    if (!json_body.empty()) headers.emplace_back("Content-Type", "application/json");
    return request(port_, method, target, headers, json_body);
  }
  // The whole raw reply to a bodiless request, waiting up to a minute.
  std::string call_slowly(const std::string& method, const std::string& target) {
    int fd = connect_loopback(port_, 60);
    if (fd < 0) return {};
    // "Connection: close" makes the server end the connection after its reply, so the recv loop
    // below stops at end of file. The reply keeps its status line for the starts_with checks.
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nCookie: " + cookie_ + "\r\nConnection: close\r\n\r\n";
    ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
  }
  Json status() {
    Reply r = call("GET", "/api/desktop/meeting");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }
  Json start() {
    Reply r = call("POST", "/api/desktop/meeting/start");
    EXPECT_EQ(r.status, 200) << r.body;
    // A failed start gives an empty Json instead of parsing the error body.
    return r.status == 200 ? Json::parse(r.body) : Json();
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string cookie_;
};

std::vector<std::string> headless_on(const fs::path& data) { return {BRANTLE_HEADLESS_PATH, data.string()}; }

// The loudest 100 ms window and the last 300 ms of a track, as RMS.
double window_rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t n) {
  double sum = 0;
  for (std::size_t i = from; i < from + n && i < s.size(); ++i) sum += double(s[i]) * s[i];
  return n ? std::sqrt(sum / double(n)) : 0;
}
double loudest(const std::vector<std::int16_t>& s) {
  double best = 0;
  // 1600 samples are 100 ms at 16000 Hz. Windows step by 800, so they overlap by half, and a track
  // shorter than 1600 samples gives 0.
  for (std::size_t i = 0; i + 1600 <= s.size(); i += 800) best = std::max(best, window_rms(s, i, 1600));
  return best;
}

class RecordingPulse : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path data() { return tmp.path() / "data"; }
  fs::path meeting(const std::string& id) { return data() / "meetings" / id; }
};

// The tone plays into the speaker sink, which is the other participants' side, while speech goes
// into micsink, whose monitor feeds the microphone source.
TEST_F(RecordingPulse, SpeechAndToneEndInStep) {
  sh("sox -n -r 44100 -c 2 " + (tmp / "tone.wav").string() + " synth 3 sine 700 vol 0.5");
  sh("espeak-ng -w " + (tmp / "speech.wav").string() + " 'Hello, this is the microphone speaking.'");
  Headless h(headless_on(data()));
  ASSERT_TRUE(h.started());
  Json started = h.start();
  ASSERT_FALSE(started["recording"].is_null());
  const std::string id = started["recording"]["id"];
  // An empty warning list means both default devices were found.
  EXPECT_EQ(started["recording"]["warnings"], Json::array());

  // Speech plays on its own thread while the tone plays, so both sides are recorded at the same
  // time.
  std::thread speech([&] { sh("paplay -d micsink " + (tmp / "speech.wav").string()); });
  sh("paplay -d spk " + (tmp / "tone.wav").string());
  speech.join();
  std::this_thread::sleep_for(1s);  // both devices fall silent before the stop
  Reply stopped = h.call("POST", "/api/desktop/meeting/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_TRUE(Json::parse(stopped.body)["recording"].is_null());

  WavFile others = WavFile::read(meeting(id) / "others.wav");
  WavFile me = WavFile::read(meeting(id) / "me.wav");
  EXPECT_TRUE(others.complete());
  EXPECT_TRUE(me.complete());
  // Equal sample counts show that both tracks are kept in step.
  EXPECT_EQ(others.samples.size(), me.samples.size());

  auto meta = local::read_meeting_meta(meeting(id));
  ASSERT_TRUE(meta);
  // The meeting id is derived from started_at.
  EXPECT_EQ(local::meeting_base_id(meta->started_at), id);
  ASSERT_TRUE(meta->ended_at);
  EXPECT_GT(*meta->ended_at, meta->started_at);
  auto seconds = [](UtcTime t) { return double(t.seconds) + t.nanos / 1e9; };
  const double wall = seconds(*meta->ended_at) - seconds(meta->started_at);
  // Tracks hold 16000 samples per second.
  const double recorded = double(me.samples.size()) / 16000.0;
  // The clock starts just after started_at and is read just before ended_at.
  EXPECT_LE(recorded, wall);
  EXPECT_GE(recorded, wall - 0.3);

  // The loudest window must rise clearly above the silence limit of 100 used below.
  EXPECT_GT(loudest(me.samples), 1000.0);
  EXPECT_GT(loudest(others.samples), 3000.0);
  // Silence after the sounds ended.
  EXPECT_LT(window_rms(me.samples, me.samples.size() - 4800, 4800), 100.0);
  EXPECT_LT(window_rms(others.samples, others.samples.size() - 4800, 4800), 100.0);
}

TEST_F(RecordingPulse, DeviceListsAndMissingChoices) {
  Headless h(headless_on(data()));
  ASSERT_TRUE(h.started());
  // Inputs and outputs are listed by description, sorted.
  const std::string expected = R"({"inputs":["TestMic"],"outputs":["MicFeed","Speakers"]})";
  EXPECT_EQ(h.call("GET", "/api/desktop/meeting/devices").body, expected);
  // A second sink with the same description leaves the list unchanged, so a name appears only
  // once. sh returns the new module's index, which is used to unload it.
  std::string twin = sh("pactl load-module module-null-sink sink_name=spk2 sink_properties=device.description=Speakers");
  EXPECT_EQ(h.call("GET", "/api/desktop/meeting/devices").body, expected);
  sh("pactl unload-module " + twin);

  // Both chosen devices are absent. The start still succeeds, with a single kMissing warning for
  // both, and me.wav is recorded from the default source.
  ASSERT_EQ(h.call("PATCH", "/api/desktop/meeting/settings", R"({"input":"Gone mic","output":"Gone speakers"})").status,
            200);
  Json started = h.start();
  EXPECT_EQ(started["recording"]["warnings"], Json::array({kMissing}));
  EXPECT_EQ(h.call("POST", "/api/desktop/meeting/stop").status, 200);
  const std::string id = started["recording"]["id"];
  EXPECT_TRUE(WavFile::read(meeting(id) / "me.wav").complete());
}

// Unloads modules and loads them again afterwards, as pulse-env made them.
class WithoutDevices : public RecordingPulse {
 protected:
  // Each module is reloaded only if its arguments are absent from the module list. The trailing
  // spaces in "sink_name=spk " and "source_name=mic " keep names such as spk2 from matching. The
  // default sink and source are then set again.
  void TearDown() override {
    std::string modules = sh("pactl list short modules");
    auto has = [&](const std::string& what) { return modules.find(what) != std::string::npos; };
    if (!has("sink_name=spk "))
      sh("pactl load-module module-null-sink sink_name=spk sink_properties=device.description=Speakers");
    if (!has("sink_name=micsink"))
      sh("pactl load-module module-null-sink sink_name=micsink sink_properties=device.description=MicFeed");
    if (!has("source_name=mic "))
      sh("pactl load-module module-remap-source master=micsink.monitor source_name=mic "
         "source_properties=device.description=TestMic");
    sh("pactl set-default-sink spk");
    sh("pactl set-default-source mic");
  }
  void unload(const std::string& module_name) {
    // awk picks the index (field 1) of every module whose name (field 2) equals module_name, and
    // each one is unloaded.
    sh("for m in $(pactl list short modules | awk '$2 == \"" + module_name +
       "\" {print $1}'); do pactl unload-module $m; done");
  }
};

TEST_F(WithoutDevices, NoMicrophoneThenNothingAtAll) {
  Headless h(headless_on(data()));
  ASSERT_TRUE(h.started());
  // The microphone disappears after the server has started, so it is missing only when the
  // recording starts.
  unload("module-remap-source");
  Json started = h.start();
  const std::string id = started["recording"]["id"];
  EXPECT_EQ(started["recording"]["warnings"], Json::array({"The microphone cannot be recorded: no device"}));
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(h.call("POST", "/api/desktop/meeting/stop").status, 200);
  EXPECT_TRUE(WavFile::read(meeting(id) / "others.wav").complete());
  // The side that had no device gets no track file.
  EXPECT_FALSE(fs::exists(meeting(id) / "me.wav"));

  // Unloading every null sink removes the speaker sink and also micsink, the master of the removed
  // remap source, so no devices remain.
  unload("module-null-sink");
  EXPECT_EQ(h.call("GET", "/api/desktop/meeting/devices").body, R"({"inputs":[],"outputs":[]})");
  Reply r = h.call("POST", "/api/desktop/meeting/start");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(Json::parse(r.body)["error"], kNoSides);
  // A start that fails with 422 must not leave a new meeting folder behind.
  std::size_t folders = static_cast<std::size_t>(std::distance(fs::directory_iterator(data() / "meetings"), {}));
  EXPECT_EQ(folders, 1u);  // only the first recording's
  EXPECT_TRUE(h.status()["recording"].is_null());
}

TEST_F(RecordingPulse, KilledServerLeavesPlayableTracks) {
  Headless h(headless_on(data()));
  ASSERT_TRUE(h.started());
  const std::string id = h.start()["recording"]["id"];
  // After 12 s of recording, the checks below require the header to count at least 9.5 s (304000
  // bytes) and the disk to hold at least 11 s (352000 bytes).
  std::this_thread::sleep_for(12s);
  h.kill9();
  for (const char* name : {"others.wav", "me.wav"}) {
    SCOPED_TRACE(name);
    WavFile w = WavFile::read(meeting(id) / name);
    ASSERT_GE(w.size, local::kWavHeaderSize);
    // Even without a finish, the RIFF size stays consistent with the data size.
    EXPECT_EQ(w.riff_size, 36 + w.data_size);
    // The header counts what is on disk, at most a header cycle behind.
    EXPECT_LE(w.data_size, w.size - local::kWavHeaderSize);
    EXPECT_GE(w.data_size, 2u * 16000u * 95u / 10u);
    // The data reached the disk up to the last writer buffer.
    EXPECT_GE(w.size - local::kWavHeaderSize, 2u * 16000u * 11u);
  }
  auto meta = local::read_meeting_meta(meeting(id));
  ASSERT_TRUE(meta);
  // The recording never finished, so ended_at is still null in the file.
  EXPECT_FALSE(meta->ended_at);
  EXPECT_NE(read_file(meeting(id) / "meeting.json").find("\"ended_at\": null"), std::string::npos);
}

// The data folder on a 1 MiB tmpfs in a mount namespace of the server's
// own; its files are read through /proc/<pid>/root while it runs.
TEST_F(RecordingPulse, FullDiskIsReportedAndTracksStayValid) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path mnt = tmp.path() / "small";
  fs::create_directory(mnt);
  // unshare -m gives the shell its own mount namespace. It mounts a 1 MiB tmpfs on $1 ("sh" fills
  // $0) and then execs the server, $2, on $1/data, so the spawned pid is the server itself.
  Headless h({"unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=1m tmpfs \"$1\" && exec \"$2\" \"$1/data\"", "sh",
              mnt.string(), BRANTLE_HEADLESS_PATH});
  ASSERT_TRUE(h.started());
  // The tmpfs is visible only inside that namespace, so its files are reached through the server's
  // /proc root.
  const fs::path inside = fs::path("/proc") / std::to_string(h.pid()) / "root" / mnt.relative_path() / "data";
  const std::string id = h.start()["recording"]["id"];
  const std::string problem = "Recording problem: No space left on device";
  auto problems = [&] {
    Json w = h.status()["recording"]["warnings"];
    return std::count(w.begin(), w.end(), Json(problem));
  };
  // Polls for up to 240 × 250 ms = 60 s until both tracks have reported the problem.
  for (int i = 0; i < 240 && problems() < 2; ++i) std::this_thread::sleep_for(250ms);
  EXPECT_EQ(problems(), 2);  // once per track
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(problems(), 2);  // and only once

  Reply r = h.call("POST", "/api/desktop/meeting/stop");
  // A stop after write failures answers 500 with the disk error in its text, yet it still ends the
  // recording.
  EXPECT_EQ(r.status, 500);
  std::string error = Json::parse(r.body)["error"];
  EXPECT_TRUE(error.starts_with("Internal error: ")) << error;
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_TRUE(h.status()["recording"].is_null());
  for (const char* name : {"others.wav", "me.wav"}) {
    SCOPED_TRACE(name);
    WavFile w = WavFile::read(inside / "meetings" / id / name);
    ASSERT_GE(w.size, local::kWavHeaderSize);
    EXPECT_EQ(w.riff_size, 36 + w.data_size);
    EXPECT_LE(w.data_size, w.size - local::kWavHeaderSize);
    // Some data reached each track before the disk filled.
    EXPECT_GT(w.data_size, 0u);
  }
}

// Run alone (their own ctest entry): they stop the daemon.
TEST_F(RecordingPulse, DaemonStoppedHungServerTimesOut) {
  Headless h(headless_on(data()));
  ASSERT_TRUE(h.started());
  const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
  ASSERT_NE(runtime, nullptr);
  // The sound daemon's pid is read from the pid file in its runtime folder.
  pid_t pid = std::stoi(sh(std::string("cat ") + runtime + "/pid"));
  // SIGSTOP freezes the daemon, so the server's requests hang instead of failing. Resume's
  // destructor sends SIGCONT even when an ASSERT returns early.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  // The start holds the recording lock while the capture layer times out;
  // a status request meanwhile waits for it and then answers.
  std::string start;
  std::chrono::steady_clock::duration took{};
  std::thread starting([&] {
    auto t0 = std::chrono::steady_clock::now();
    start = h.call_slowly("POST", "/api/desktop/meeting/start");
    took = std::chrono::steady_clock::now() - t0;
  });
  // The pause lets the start take the lock before the status request arrives.
  std::this_thread::sleep_for(200ms);
  std::string status = h.call_slowly("GET", "/api/desktop/meeting");
  starting.join();
  // The four endpoint lookups share one 3 s deadline: well under two of
  // them, where one time-out per lookup came to about 13 s.
  EXPECT_LT(took, 6s);
  // After the time-out, the start reports that neither side has a device, and the waiting status
  // request then answers with no recording.
  EXPECT_TRUE(start.starts_with("HTTP/1.1 422 ")) << start;
  EXPECT_NE(start.find(kNoSides), std::string::npos) << start;
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200 ")) << status;
  EXPECT_NE(status.find("\"recording\":null"), std::string::npos) << status;
  // The failed start must leave no meeting folder.
  EXPECT_FALSE(fs::exists(data() / "meetings") && !fs::is_empty(data() / "meetings"));
}

TEST_F(RecordingPulse, DaemonStoppedListsAreEmpty) {
  Headless h(headless_on(data()));
  ASSERT_TRUE(h.started());
  const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
  ASSERT_NE(runtime, nullptr);
  pid_t pid = std::stoi(sh(std::string("cat ") + runtime + "/pid"));
  // After SIGKILL, the loop waits up to 100 × 20 ms = 2 s, until kill(pid, 0) no longer finds the
  // daemon.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  Reply devices = h.call("GET", "/api/desktop/meeting/devices");
  EXPECT_EQ(devices.status, 200);
  // With no daemon, the device lists come back empty with status 200, not as an error.
  EXPECT_EQ(devices.body, R"({"inputs":[],"outputs":[]})");
  Reply r = h.call("POST", "/api/desktop/meeting/start");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(Json::parse(r.body)["error"], kNoSides);
  EXPECT_FALSE(fs::exists(data() / "meetings") && !fs::is_empty(data() / "meetings"));
}

}  // namespace
}  // namespace brantle::testing
