// Latency of the local API while the transcription queue works, against
// brantle-headless on loopback (never run as a test).
//
//   bench_transcription_queue list [MEETINGS] [TRANSCRIPT_BYTES] [REQUESTS]
//       GET /api/desktop/meetings with MEETINGS (300) meetings, each with a
//       "done" transcript.json of about TRANSCRIPT_BYTES (1 MB).
//   bench_transcription_queue child [SECONDS]
//       GET /api/desktop/meeting and /api/desktop/meetings while the real
//       worker child transcribes a SECONDS (120) long meeting of espeak-ng
//       speech with the generated test model as "base".
//   bench_transcription_queue flood [SECONDS]
//       The same while a stand-in child ($APPIMAGE) writes to both pipes as
//       fast as it can for SECONDS (10).
//
// Prints p50, p99 and max in milliseconds per route.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "apps/desktop/local/meetings/meetings.h"
#include "apps/desktop/local/meetings/track.h"
#include "apps/desktop/local/transcription/transcript.h"

// posix_spawn is handed this process's environment, so variables set earlier with setenv, such as
// APPIMAGE in bench_flood, reach the headless child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace brantle;
using Clock = std::chrono::steady_clock;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// The file is truncated and written in binary mode; a write failure is not reported.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Runs the headless binary on a data folder and learns its port and session key from the first
// line it writes to stdout. The destructor stops the process and reaps it.
struct Headless {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string cookie;

  Headless(const fs::path& data, const std::vector<std::string>& extra) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout goes to the pipe's write end, and the read end is closed in the child, so
    // only the parent reads.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {BRANTLE_HEADLESS_PATH};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(data.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // Reads one byte at a time up to the first newline, so nothing past the first line is
    // consumed.
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ::close(out[0]);
    auto colon = line.find(':', 7), slash = line.find('/', colon), key = line.find("key=");
    // A first line without key= counts as a failed start and ends the benchmark.
    if (key == std::string::npos) {
      std::fprintf(stderr, "headless did not start: %s\n", line.c_str());
      std::exit(1);
    }
    port = static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1, slash - colon - 1)));
    cookie = "brantle_desktop=" + line.substr(key + 4);
  }
  // SIGTERM followed by waitpid leaves no zombie behind and waits for the child's exit before its
  // data folder is removed.
  ~Headless() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

  // One request on a fresh connection; the status (0 on failure) and body.
  std::pair<int, std::string> call(const std::string& method, const std::string& target) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return {0, {}};
    }
    // Connection: close makes the server end the stream after its reply, so the read loop below
    // stops at end of file with the whole reply.
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nConnection: close\r\n\r\n",
                                  method, target, port, cookie);
    (void)::write(fd, req.data(), req.size());
    std::string reply;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // A reply under 12 bytes cannot hold a status line, and a connect failure is treated the same
    // way: status 0.
    if (reply.size() < 12) return {0, {}};
    auto body = reply.find("\r\n\r\n");
    // The status is read at offset 9, just after "HTTP/1.1 ".
    return {std::atoi(reply.c_str() + 9), body == std::string::npos ? "" : reply.substr(body + 4)};
  }
};

// summary sorts the samples in place. The index is floor(q·n), capped at n−1: with 50 samples p50
// is index 25 and p99 is index 49, the maximum.
struct Samples {
  std::vector<double> ms;
  void add(Clock::duration d) { ms.push_back(std::chrono::duration<double, std::milli>(d).count()); }
  std::string summary() {
    if (ms.empty()) return "no samples";
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    return fmt::format("n={} p50={:.2f} ms p99={:.2f} ms max={:.2f} ms", ms.size(), at(0.50), at(0.99), ms.back());
  }
};

// Times a whole GET on a fresh connection. The body is thrown away, and the status is written only
// when a pointer is given.
Clock::duration timed(const Headless& h, const std::string& target, int* status = nullptr) {
  auto t0 = Clock::now();
  auto [code, body] = h.call("GET", target);
  auto d = Clock::now() - t0;
  if (status) *status = code;
  return d;
}

// mkdtemp creates a new folder by filling in the XXXXXX.
fs::path temp_folder() {
  std::string tmpl = (fs::temp_directory_path() / "brantle-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Writes both tracks as 16-bit WAV files, two bytes per sample. meeting.json ends at start plus
// the longer track's whole seconds at 16,000 samples per second: 1,920,000 samples give 120 s.
void make_meeting(const fs::path& data, const std::string& id, UtcTime start, const std::vector<std::int16_t>& others,
                  const std::vector<std::int16_t>& me) {
  const fs::path folder = data / "meetings" / id;
  fs::create_directories(folder);
  auto track = [](const fs::path& file, const std::vector<std::int16_t>& s) {
    auto header = local::wav_header(s.size() * 2);
    std::string bytes(header.begin(), header.end());
    bytes.append(reinterpret_cast<const char*>(s.data()), s.size() * 2);
    write_file(file, bytes);
  };
  track(folder / "others.wav", others);
  track(folder / "me.wav", me);
  auto seconds = static_cast<std::int64_t>(std::max(others.size(), me.size()) / 16000);
  write_file(folder / "meeting.json",
             local::meeting_meta_text(local::Meta{id, std::nullopt, start, UtcTime{start.seconds + seconds, 0}}));
}

int bench_list(int meetings, std::size_t transcript_bytes, int requests) {
  const fs::path data = temp_folder() / "data";
  local::Transcript t;
  t.model = "base";
  t.languages = {"en"};
  t.created_at = UtcTime{1772355600, 0};
  // Segments of 1 s each are added until the serialized transcript reaches transcript_bytes, so
  // the file is at least that size.
  for (std::uint64_t ms = 0; local::transcript_file_text(t).size() < transcript_bytes; ms += 1000) {
    t.segments.push_back({ms % 2 ? local::Speaker::Me : local::Speaker::Others, ms, ms + 900,
                          "a sentence of the meeting that someone said at this point in time, more or less"});
  }
  t.duration_ms = t.segments.back().end_ms;
  const std::string bytes = local::transcript_file_text(t);
  std::vector<std::int16_t> second(16000, 0);
  for (int i = 0; i < meetings; ++i) {
    // Ids run m0000, m0001 and so on; the meetings start an hour apart.
    const std::string id = fmt::format("m{:04}", i);
    make_meeting(data, id, UtcTime{1772355600 + i * 3600, 0}, second, second);
    write_file(data / "meetings" / id / "transcript.json", bytes);
  }
  // The first list of a fresh server parses every transcript; later ones
  // find their summaries by the files' identity.
  Samples cold;
  // Each pass starts a new server on the same data, so every timed request is a first list.
  for (int i = 0; i < 5; ++i) {
    Headless fresh(data, {});
    int status = 0;
    cold.add(timed(fresh, "/api/desktop/meetings", &status));
    if (status != 200) {
      std::fprintf(stderr, "list answered %d\n", status);
      return 1;
    }
  }
  Headless h(data, {});
  (void)timed(h, "/api/desktop/meetings");
  Samples s;
  for (int i = 0; i < requests; ++i) s.add(timed(h, "/api/desktop/meetings"));
  std::printf("list: %d meetings, transcript.json %zu bytes each\n", meetings, bytes.size());
  std::printf("  first GET /api/desktop/meetings of a fresh server: %s\n", cold.summary().c_str());
  std::printf("  GET /api/desktop/meetings afterwards: %s\n", s.summary().c_str());
  // Removes the whole temporary folder, which is the parent of data.
  fs::remove_all(data.parent_path());
  return 0;
}

// Lowercase hex, two digits per byte of the SHA-256 of the file's contents.
std::string sha256_hex(const fs::path& p) {
  std::string bytes = read_file(p);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// espeak-ng speaks the phrase into a WAV file, and sox converts it to raw 16 kHz mono signed
// 16-bit. A failed command ends the process. The samples are copied in host byte order, and an odd
// trailing byte is dropped.
std::vector<std::int16_t> spoken(const fs::path& dir, const std::string& phrase) {
  const fs::path wav = dir / "phrase.wav", raw = dir / "phrase.raw";
  std::string cmd = "espeak-ng -w '" + wav.string() + "' '" + phrase + "' && sox '" + wav.string() +
                    "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw.string() + "'";
  if (std::system(cmd.c_str()) != 0) std::exit(1);
  std::string bytes = read_file(raw);
  std::vector<std::int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// Samples both routes every 5 ms while the meeting's transcription runs.
int sample_while_running(const Headless& h, const std::string& label) {
  // Starts the transcription of meeting "m". It then samples both routes until the list no longer
  // contains "running" or "queued", so the last sample is taken after the queue has finished.
  auto [code, body] = h.call("POST", "/api/desktop/meetings/m/transcribe");
  if (code != 200) {
    std::fprintf(stderr, "transcribe answered %d: %s\n", code, body.c_str());
    return 1;
  }
  Samples status, list;
  auto t0 = Clock::now();
  for (;;) {
    status.add(timed(h, "/api/desktop/meeting"));
    auto l0 = Clock::now();
    auto [lc, lbody] = h.call("GET", "/api/desktop/meetings");
    list.add(Clock::now() - l0);
    if (lbody.find("\"running\"") == std::string::npos && lbody.find("\"queued\"") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%s (%.1f s): GET /api/desktop/meeting %s\n", label.c_str(), secs, status.summary().c_str());
  std::printf("%s (%.1f s): GET /api/desktop/meetings %s\n", label.c_str(), secs, list.summary().c_str());
  return 0;
}

int bench_child(int seconds) {
  const fs::path work = temp_folder();
  const fs::path data = work / "data";
  const fs::path model = data / "models" / "whisper" / "ggml-base.bin";
  fs::create_directories(model.parent_path());
  // A short text context keeps the random decoder's attempts short.
  if (std::system(fmt::format("'{}' '{}' --text-ctx 16", BRANTLE_MODEL_MAKER_PATH, model.string()).c_str()) != 0) return 1;
  write_file(work / "catalog.json", fmt::format(R"({{"models":{{"base":{{"size_bytes":{},"sha256":"{}"}}}}}})",
                                                fs::file_size(model), sha256_hex(model)));
  auto a = spoken(work, "good morning everyone, let us begin the meeting");
  auto b = spoken(work, "the next item is the budget for the new year");
  std::vector<std::int16_t> others(static_cast<std::size_t>(seconds) * 16000, 0), me = others;
  // Phrase a starts 1 s into the others' track and repeats every 8 s, phrase b starts at 4 s in
  // the microphone track. A copy is made only where it fits: for 120 s, a lands at 16,000, 144,000
  // and so on.
  for (std::size_t at = 16000; at + a.size() < others.size(); at += 8 * 16000) std::copy(a.begin(), a.end(), others.begin() + at);
  for (std::size_t at = 4 * 16000; at + b.size() < me.size(); at += 8 * 16000) std::copy(b.begin(), b.end(), me.begin() + at);
  make_meeting(data, "m", UtcTime{1772355600, 0}, others, me);
  int rc = 0;
  {
    Headless h(data, {"--model-catalog", (work / "catalog.json").string()});
    // The thread count here is computed only for the label, as half the online CPUs clamped to
    // between 1 and 8.
    rc = sample_while_running(h, fmt::format("real child, {} s meeting, threads {}", seconds,
                                             std::clamp<long>(::sysconf(_SC_NPROCESSORS_ONLN) / 2, 1, 8)));
  }
  fs::remove_all(work);
  return rc;
}

// No real worker runs. APPIMAGE points at a shell script that writes to stdout and stderr as fast
// as yes can for the given seconds, then kills both writers and exits with 1.
int bench_flood(int seconds) {
  const fs::path work = temp_folder();
  const fs::path data = work / "data";
  const fs::path model = data / "models" / "whisper" / "ggml-base.bin";
  fs::create_directories(model.parent_path());
  // Only its size makes a model count as installed.
  write_file(model, "");
  // A 1,000-byte file matches the catalog's size_bytes, and the catalog has no sha256 to check.
  fs::resize_file(model, 1000);
  write_file(work / "catalog.json", R"({"models":{"base":{"size_bytes":1000}}})");
  const fs::path stand_in = work / "flood.sh";
  write_file(stand_in, fmt::format("#!/bin/sh\n"
                                   "yes 'progress 500' & a=$!\n"
                                   "yes 'noise on the error output' >&2 & b=$!\n"
                                   "sleep {}\nkill $a $b\nexit 1\n",
                                   seconds));
  // owner_all includes execute, so the script can be started as the child.
  fs::permissions(stand_in, fs::perms::owner_all);
  std::vector<std::int16_t> second(16000, 0);
  make_meeting(data, "m", UtcTime{1772355600, 0}, second, second);
  ::setenv("APPIMAGE", stand_in.c_str(), 1);
  int rc = 0;
  {
    Headless h(data, {"--model-catalog", (work / "catalog.json").string()});
    rc = sample_while_running(h, fmt::format("stand-in flooding both pipes for {} s", seconds));
  }
  fs::remove_all(work);
  return rc;
}

}  // namespace

// Without a mode, list runs with 300 meetings, 1 MB transcripts and 50 requests. child defaults to
// 120 s and flood to 10 s.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "list";
  auto arg = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
  if (mode == "list") return bench_list(static_cast<int>(arg(2, 300)), static_cast<std::size_t>(arg(3, 1'000'000)),
                                        static_cast<int>(arg(4, 50)));
  if (mode == "child") return bench_child(static_cast<int>(arg(2, 120)));
  if (mode == "flood") return bench_flood(static_cast<int>(arg(2, 10)));
  std::fprintf(stderr, "usage: bench_transcription_queue list|child|flood [...]\n");
  return 2;
}
