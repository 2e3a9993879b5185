// Call-application detection against a real PulseAudio daemon (run inside
// tests/support/pulse-env by bench/calls/run). Two modes:
//
//   bench_calls scan [REPS]
//     With 0, 5 and 50 copies of pacat recording from the microphone, times
//     REPS scans (default 200) of the PulseAudio microphone-usage scan and
//     reports p50, p99 and the largest, in milliseconds.
//
//   bench_calls idle SECONDS HEADLESS
//     Runs brantle-headless on a fresh data folder three times: detection on
//     with the daemon running (a scan every 3 s on the kept connection),
//     detection on with no daemon to be found (a connection tried every
//     3 s), and detection off (no scan). Each run's CPU time (user + system
//     from /proc/<pid>/stat) is counted over SECONDS after 10 s of start-up
//     and scaled to an hour; the load average is printed before and after.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/platform/pulse_microphone_usage.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int scan_mode(int reps) {
  const fs::path dir = fs::temp_directory_path() / ("bench-calls-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path app = dir / "zoom";
  fs::copy_file("/usr/bin/pacat", app, fs::copy_options::overwrite_existing);
  auto usage = brantle::platform::make_pulse_microphone_usage();
  std::vector<pid_t> apps;
  std::printf("streams  names  p50_ms  p99_ms  max_ms\n");
  for (std::size_t want : {0u, 5u, 50u}) {
    while (apps.size() < want) apps.push_back(spawn({app.string(), "--record", "--device=mic", "--raw"}, true));
    // Wait until every copy records.
    for (int i = 0; i < 500 && usage->scan().size() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<double> ms;
    std::size_t names = 0;
    for (int r = 0; r < reps; ++r) {
      auto t0 = Clock::now();
      names = usage->scan().size();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("%7zu  %5zu  %6.2f  %6.2f  %6.2f\n", want, names, percentile(ms, 0.5), percentile(ms, 0.99),
                *std::max_element(ms.begin(), ms.end()));
  }
  for (pid_t p : apps) stop(p);
  fs::remove_all(dir);
  return 0;
}

// CPU seconds (user + system, every thread) of a running process.
double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command name (which may hold spaces) start at ") ".
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// CPU seconds of `seconds` of one brantle-headless run, counted from 10 s
// after its start (so start-up is left out). `daemon` false points the
// process at an empty runtime folder: no sound server to find.
double headless_cpu(const std::string& headless, int seconds, bool detection, bool daemon) {
  const fs::path data = fs::temp_directory_path() / ("bench-calls-data-" + std::to_string(getpid()));
  const fs::path empty = fs::temp_directory_path() / ("bench-calls-nopulse-" + std::to_string(getpid()));
  fs::remove_all(data);
  fs::create_directories(data);
  if (!detection) std::ofstream(data / "desktop.json") << "{\"meeting_detection\": false}\n";
  std::string saved_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  std::string saved_pulse = std::getenv("PULSE_RUNTIME_PATH") ? std::getenv("PULSE_RUNTIME_PATH") : "";
  if (!daemon) {
    fs::create_directories(empty / "pulse");
    ::setenv("XDG_RUNTIME_DIR", empty.c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (empty / "pulse").c_str(), 1);
  }
  pid_t pid = spawn({headless, data.string()}, true);
  if (!daemon) {
    ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", saved_pulse.c_str(), 1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double before = process_cpu(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double after = process_cpu(pid);
  stop(pid);
  fs::remove_all(data);
  fs::remove_all(empty);
  return after - before;
}

int idle_mode(int seconds, const std::string& headless) {
  std::printf("load average at the start: %s\n", loadavg().c_str());
  const double on = headless_cpu(headless, seconds, true, true);
  const double gone = headless_cpu(headless, seconds, true, false);
  const double off = headless_cpu(headless, seconds, false, true);
  std::printf("load average at the end:   %s\n", loadavg().c_str());
  const double scale = 3600.0 / seconds;
  std::printf("run (after 10 s of start-up)        cpu_s  cpu_s_per_hour\n");
  std::printf("detection on, daemon running        %5.2f  %6.2f\n", on, on * scale);
  std::printf("detection on, no daemon             %5.2f  %6.2f\n", gone, gone * scale);
  std::printf("detection off (no scan)             %5.2f  %6.2f\n", off, off * scale);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "scan") return scan_mode(argc > 2 ? std::atoi(argv[2]) : 200);
  if (mode == "idle" && argc > 3) return idle_mode(std::atoi(argv[2]), argv[3]);
  std::fprintf(stderr, "usage: bench_calls scan [REPS] | bench_calls idle SECONDS HEADLESS\n");
  return 2;
}
