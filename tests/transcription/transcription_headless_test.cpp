// The transcription queue end to end: brantle-headless with a speech-model
// catalog that makes a generated random-weight model the installed "base",
// a meeting of espeak-ng speech, and the real worker child (the same
// program in worker mode). Random weights recognise no words, so the checks
// are about the queue, the child's process and the files.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/local/meetings/meetings.h"
#include "apps/desktop/local/meetings/track.h"
#include "local/headless.h"
#include "local/support.h"

namespace brantle::testing {
namespace {

#if BRANTLE_HAS_WHISPER

namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// brantle-headless on a data folder with a model catalog file.
class Server : public Headless {
 public:
  Server(const fs::path& data, const fs::path& catalog) : Headless(data, {"--model-catalog", catalog.string()}) {}
  Json json(const std::string& method, const std::string& target, int status = 200) {
    return Headless::json(method, target, status);
  }
};

// The transcription child of `parent`: the process whose parent it is and
// whose command line carries the worker flag; 0 when there is none.
pid_t worker_child_of(pid_t parent) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1) continue;
    if (ppid != parent) continue;
    if (read_file(e.path() / "cmdline").find("--transcribe-meeting") == std::string::npos) continue;
    return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

std::string sha256_hex_of(const fs::path& p) {
  std::string bytes = read_file(p);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

// Whether `pid` runs (a zombie waiting for its reaper does not).
bool alive(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The nice value of each thread of `pid`.
std::vector<int> thread_nices(pid_t pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string stat = read_file(t.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Fields after the name: state(3) ... priority(18) nice(19).
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 19 && in >> field; ++i) {
      if (i == 19) out.push_back(std::stoi(field));
    }
  }
  return out;
}

std::vector<std::int16_t> spoken(const fs::path& dir, const std::string& phrase) {
  const fs::path wav = dir / "phrase.wav", raw = dir / "phrase.raw";
  std::string cmd = "espeak-ng -w '" + wav.string() + "' '" + phrase + "' && sox '" + wav.string() +
                    "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string bytes = read_file(raw);
  std::vector<std::int16_t> s(bytes.size() / 2);
  if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

void write_track(const fs::path& file, const std::vector<std::int16_t>& samples) {
  auto header = local::wav_header(samples.size() * 2);
  std::string bytes(header.begin(), header.end());
  bytes.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  write_file(file, bytes);
}

class TranscriptionHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("BRANTLE_DESKTOP_PORT");
    env.unset("MOSSA_DESKTOP_PORT");
    env.unset("APPIMAGE");
    data = work.path() / "data";
    const fs::path model = data / "models" / "whisper" / "ggml-base.bin";
    fs::create_directories(model.parent_path());
    // A short text context keeps the random decoder's attempts short.
    std::string maker = std::string(BRANTLE_MODEL_MAKER_PATH) + " '" + model.string() + "' --text-ctx 16";
    ASSERT_EQ(std::system(maker.c_str()), 0);
    catalog = work.path() / "catalog.json";
    std::ofstream(catalog) << Json{{"models",
                                    {{"base",
                                      {{"size_bytes", fs::file_size(model)},
                                       {"sha256", sha256_hex_of(model)}}}}}}
                                  .dump();
  }

  // A finished meeting, `seconds` long, with one spoken phrase at 1 s on the
  // others' track when `speech`, silence otherwise.
  void make_meeting(const std::string& id, int seconds, bool speech) {
    const fs::path folder = data / "meetings" / id;
    fs::create_directories(folder);
    std::vector<std::int16_t> silent(static_cast<std::size_t>(seconds) * 16000, 0), others = silent;
    if (speech) {
      auto a = spoken(work.path(), "good morning everyone, let us begin");
      for (std::size_t i = 0; i < a.size() && 16000 + i < others.size(); ++i) others[16000 + i] = a[i];
    }
    write_track(folder / "others.wav", others);
    write_track(folder / "me.wav", silent);
    UtcTime start{1772355600, 0};
    write_file(folder / "meeting.json",
               local::meeting_meta_text(local::Meta{id, std::nullopt, start, UtcTime{start.seconds + seconds, 0}}));
  }

  Json meeting(Server& s, const std::string& id) {
    for (const auto& m : s.json("GET", "/api/desktop/meetings")) {
      if (m["id"] == id) return m["transcript"];
    }
    return nullptr;
  }

  EnvGuard env;
  TempDir work;
  fs::path data, catalog;
};

// One test, since every run of the real child costs tens of seconds of
// processor time (at nice 10: minutes on a busy machine): the child's process, the queue behind it, the server's
// quit and restart while it runs, and the transcript it leaves.
TEST_F(TranscriptionHeadless, RealChildOutlivesTheServerAndLeavesATranscript) {
  make_meeting("first", 6, true);
  make_meeting("second", 3, false);
  std::optional<Server> server(std::in_place, data, catalog);
  const std::uint16_t port = server->port();

  Json first = server->json("POST", "/api/desktop/meetings/first/transcribe");
  EXPECT_TRUE(first == Json::parse(R"({"state":"queued"})") || first == Json::parse(R"({"progress":0,"state":"running"})"))
      << first;
  EXPECT_EQ(server->json("POST", "/api/desktop/meetings/second/transcribe"), Json::parse(R"({"state":"queued"})"));
  EXPECT_EQ(meeting(*server, "second"), Json::parse(R"({"state":"queued"})"));

  pid_t child = 0;
  // A failed check leaves no orphan working on a deleted folder.
  struct EndChild {
    pid_t& pid;
    ~EndChild() {
      if (pid > 0 && alive(pid)) ::kill(pid, SIGKILL);
    }
  } end_child{child};
  ASSERT_TRUE(wait_until([&] { return (child = worker_child_of(server->pid())) != 0; }, std::chrono::seconds(30)));
  // Once it runs its recogniser threads: every thread at nice 10.
  std::vector<int> nices;
  ASSERT_TRUE(wait_until([&] {
    nices = thread_nices(child);
    return nices.size() > 1 || !alive(child);
  }, std::chrono::seconds(120)));
  ASSERT_TRUE(alive(child)) << "the child ended before it was looked at";
  const int floor = std::max(10, ::getpriority(PRIO_PROCESS, 0));
  for (int n : nices) EXPECT_EQ(n, floor);
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec)) {
    const std::string n = fd.path().filename().string();
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (n == "0") {
      EXPECT_EQ(target, "/dev/null");
    } else if (n == "1" || n == "2") {
      EXPECT_EQ(target.rfind("pipe:", 0), 0u) << target;
    } else {
      // The worker's own files (the model, a track): none of the server's.
      EXPECT_EQ(target.find("socket:"), std::string::npos) << n << " -> " << target;
      EXPECT_EQ(target.find(".db"), std::string::npos) << n << " -> " << target;
      EXPECT_EQ(target.find("desktop.json"), std::string::npos) << n << " -> " << target;
    }
  }
  EXPECT_EQ(meeting(*server, "second"), Json::parse(R"({"state":"queued"})"));

  // Quit while the child runs: it goes on, and holds no copy of the
  // listening socket, so the restarted server gets its saved port.
  server->stop();
  server.reset();
  ASSERT_TRUE(alive(child)) << "the child ended with the server";
  Server again(data, catalog);
  EXPECT_EQ(again.port(), port);
  const bool child_ran_through_restart = alive(child);
  ASSERT_TRUE(wait_until([&] { return !alive(child); }, std::chrono::seconds(900)));
  Json done = meeting(again, "first");
  EXPECT_EQ(done["state"], "done") << done;
  EXPECT_EQ(done["model"], "base");
  EXPECT_TRUE(done["languages"].is_array());
  EXPECT_TRUE(done["segments"].is_number_unsigned());
  // The queue was lost with the server.
  EXPECT_EQ(meeting(again, "second"), Json::parse(R"({"state":"none"})"));

  // A meeting without speech runs through at once.
  again.json("POST", "/api/desktop/meetings/second/transcribe");
  ASSERT_TRUE(wait_until([&] { return meeting(again, "second")["state"] == "done"; }, std::chrono::seconds(300)));
  EXPECT_EQ(meeting(again, "second"), Json::parse(R"({"languages":[],"model":"base","segments":0,"state":"done"})"));
  Reply t = again.call("GET", "/api/desktop/meetings/first/transcript");
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.body.rfind(R"({"text":)", 0), 0u);
  EXPECT_NE(t.body.find(R"(,"transcript":{"created_at":)"), std::string::npos) << t.body.substr(0, 200);
  EXPECT_TRUE(child_ran_through_restart);
}

#endif

}  // namespace
}  // namespace brantle::testing
