// The idle cost of the background sync loop: two connected brantle-headless
// processes left alone side by side, one under the network policy "manual"
// (the loop only wakes once a minute) and one under "wifi_only" (a cycle a
// minute against the test workspace server). Prints each process's CPU time
// (user + system, from /proc) over the period. Run inside
// tests/support/keyring-session; the period in seconds is the argument
// (600 by default).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "local/headless.h"
#include "support/test_workspace_server.h"

using namespace brantle::testing;

namespace {

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 600;
  EnvGuard env;
  env.set("BRANTLE_DESKTOP_PORT", "0");
  TestWorkspaceServer ts;
  ts.add_account("ann@example.com", "pw-idle", "Ann");
  TempDir tmp;
  Headless manual(tmp / "manual"), wifi(tmp / "wifi");
  struct Run {
    const char* policy;
    Headless& app;
    double before = 0;
  } runs[] = {{"manual", manual}, {"wifi_only", wifi}};
  for (Run& r : runs) {
    r.app.json("POST", "/api/pages", 201, R"({"title":"Idle"})");
    r.app.json("POST", "/api/desktop/connect", 200,
               brantle::Json{{"server", ts.url()}, {"email", "ann@example.com"}, {"password", "pw-idle"}}.dump());
    r.app.json("PATCH", "/api/desktop/sync-settings", 200, brantle::Json{{"network", r.policy}}.dump());
  }
  // Let the quiet period after the settings change pass first.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  for (Run& r : runs) r.before = cpu_seconds(r.app.pid());
  const std::size_t log_before = ts.log().size();
  std::printf("load average at start: %s\n", load_average().c_str());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::printf("load average at end:   %s\n", load_average().c_str());
  for (Run& r : runs) {
    std::printf("%-9s CPU %.2f s in %d s\n", r.policy, cpu_seconds(r.app.pid()) - r.before, seconds);
  }
  std::printf("requests to the workspace server meanwhile: %zu\n", ts.log().size() - log_before);
  return 0;
}
