// Call-application detection against a real PulseAudio daemon (run inside
// tests/support/pulse-env by bench/calls/run). Two modes:
//
//   bench_calls scan [REPS]
//     With 0, 5 and 50 copies of pacat recording from the microphone, times
//     REPS scans (default 200) of the PulseAudio microphone-usage scan and
//     reports p50, p99 and the largest, in milliseconds.
//
//   bench_calls idle SECONDS HEADLESS
//     Runs brantle-headless for SECONDS with detection on and no call (a scan
//     every 3 s), then as long with detection off (no scan), each on a fresh
//     data folder, and reports each run's CPU time (wait4) scaled to an hour;
//     the difference is the watch's own cost.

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

// CPU seconds of one brantle-headless run of `seconds`.
double headless_cpu(const std::string& headless, int seconds, bool detection) {
  const fs::path data = fs::temp_directory_path() / ("bench-calls-data-" + std::to_string(getpid()));
  fs::remove_all(data);
  fs::create_directories(data);
  if (!detection) std::ofstream(data / "desktop.json") << "{\"meeting_detection\": false}\n";
  pid_t pid = spawn({headless, data.string()}, true);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  kill(pid, SIGTERM);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  fs::remove_all(data);
  auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

int idle_mode(int seconds, const std::string& headless) {
  const double on = headless_cpu(headless, seconds, true);
  const double off = headless_cpu(headless, seconds, false);
  const double scale = 3600.0 / seconds;
  std::printf("run            cpu_s  cpu_s_per_hour\n");
  std::printf("detection on   %5.2f  %6.2f\n", on, on * scale);
  std::printf("detection off  %5.2f  %6.2f\n", off, off * scale);
  std::printf("watch's share         %6.2f\n", (on - off) * scale);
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
