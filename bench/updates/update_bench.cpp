// Update benchmarks (never a test). Run inside a desktop session:
//   tests/support/desktop-env build/bench_updates [package MB, default 200]
// 1. Memory of installing a large package: the RSS growth of the process
//    while install_package downloads, verifies and renames it (streamed to
//    disk, so it should stay flat).
// 2. The time from the install request to the restarted desktop program
//    answering on its port again (the package is a copy of brantle-headless).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include <cstring>
#include <thread>

// The test helpers report through gtest's macros; outside a test they print.
#include <gtest/gtest.h>

#include "apps/desktop/platform/updater.h"
#include "brantle-core/client/server_client.h"
#include "desktop_gui/process.h"
#include "local/update_site.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace brantle;
using namespace brantle::testing;

namespace {

// Returns the number after the first line of /proc/self/status that starts with key. For "VmRSS:\t
// 51234 kB", stol skips the whitespace and stops at " kB", which gives 51234. Returns -1 when no
// line matches, so a missing key shows up as a negative figure in the printout.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind(key, 0) only matches at position 0, so this is a prefix test.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

std::string request(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::string& cookie) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  // Connection: close makes the server end the stream after its response, which lets the recv loop
  // below stop at end of stream. The Cookie header is added only when a cookie is given.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n" +
                    (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[8192];
  // Keeps appending until recv returns 0 (the peer closed) or a negative error.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return raw;
}

// Returns every start link in the program's output as (port, key) pairs, in the order they were
// printed. After one restart the output holds two links: index 0 is from the first process and
// index 1 from the restarted one.
std::vector<std::pair<std::uint16_t, std::string>> starts(const std::string& out) {
  // Static, so the pattern is compiled once even though the polling loop below calls this every
  // millisecond.
  static const std::regex line(R"(http://127\.0\.0\.1:(\d+)/__brantle/start\?key=([0-9a-f]+))");
  std::vector<std::pair<std::uint16_t, std::string>> found;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    found.emplace_back(static_cast<std::uint16_t>(std::stoi((*it)[1].str())), (*it)[2].str());
  }
  return found;
}

// Opens the start link with its key and returns "brantle_desktop=<hex>" from the Set-Cookie
// header, or an empty string when none is sent. An empty result makes request send no Cookie
// header.
std::string cookie_for(std::uint16_t port, const std::string& key) {
  std::string head = request(port, "GET", "/__brantle/start?key=" + key, "");
  std::smatch m;
  static const std::regex cookie(R"(Set-Cookie: (brantle_desktop=[0-9a-f]+))", std::regex::icase);
  return std::regex_search(head, m, cookie) ? m[1].str() : "";
}

void memory_of_install(std::uint64_t megabytes) {
  UpdateSite site;
  // The client trusts the site's test CA until the reset at the end of this function.
  client::set_test_trust_anchor(site.ca());
  fs::create_directories(site.root() / "pkg");
  // megabytes << 20 turns MB into bytes: the default 200 gives 209,715,200 bytes.
  write_generated(site.root() / "pkg/big", megabytes << 20, 7);
  std::string sig = minisign_sign(site.root() / "pkg/big");
  TempDir dir;
  put_bytes(dir / "target", "old");
  // The update names version 0.2.1, the big package's URL and its signature. It replaces
  // dir/target, which starts out holding "old".
  platform::PendingUpdate update{{"0.2.1", std::nullopt, std::nullopt}, site.url("pkg/big"), sig};
  // A first small install warms up TLS and the allocator.
  put_bytes(site.root() / "pkg/small", "small");
  platform::PendingUpdate warm{{"0.2.1", std::nullopt, std::nullopt}, site.url("pkg/small"),
                               minisign_sign(site.root() / "pkg/small")};
  (void)platform::install_package(warm, pubkey_setting(), dir / "target");

  // Writing 5 to clear_refs makes Linux reset the peak resident size (VmHWM) to the current RSS.
  // The peak read after the install then covers only this install, not the file generation or the
  // warm-up before it.
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak (VmHWM)
  long before = status_kb("VmRSS:");
  auto t0 = std::chrono::steady_clock::now();
  auto ok = platform::install_package(update, pubkey_setting(), dir / "target");
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The growth printed is (peak - before) / 1024. For example, before 40,960 kB and peak 45,056 kB
  // prints 4.0 MB.
  long peak = status_kb("VmHWM:");
  // On failure, ok's error text is printed in place of "ok".
  std::printf("install of a %llu MB package: %s in %.2f s; RSS before %ld kB, peak %ld kB, growth %.1f MB\n",
              static_cast<unsigned long long>(megabytes), ok ? "ok" : ok.error().c_str(), secs, before, peak,
              (peak - before) / 1024.0);
  client::set_test_trust_anchor("");
}

void restart_time() {
  TempDir dir;
  UpdateSite site;
  // The update rewrites this copy in the temporary folder, never the built binary.
  fs::path program = dir / "bin/brantle-headless";
  fs::create_directories(program.parent_path());
  fs::copy_file(BRANTLE_HEADLESS_PATH, program);
  // Its desktop mode is the shell library beside it; as one file (the
  // AppImage case) it takes the one-file package.
  fs::copy_file(fs::path(BRANTLE_HEADLESS_PATH).parent_path() / BRANTLE_APP_LIBRARY,
                program.parent_path() / BRANTLE_APP_LIBRARY);
  ::chmod(program.c_str(), 0755);
  // The child trusts the site's CA and checks packages with the test public key. Its data folder
  // is inside dir, APPIMAGE points at the program, and the update URL is the site's manifest. Its
  // stdout goes to out.txt, which starts() scans.
  Child child({program.string(), "--test-ca-file", site.ca(), "--update-pubkey", update_public_key().string(),
               "--desktop"},
              {{"BRANTLE_DESKTOP_DATA", (dir / "data").string()},
               {"APPIMAGE", program.string()},
               {"BRANTLE_DESKTOP_QUIET", "1"},
               {"BRANTLE_DESKTOP_UPDATE_URL", site.manifest_url()}},
              dir / "out.txt", dir / "err.txt");
  // Waits up to 120 s for the first start link. The lambda signals that it is done by returning a
  // non-empty string.
  wait_for([&] { return starts(child.out()).empty() ? "" : "y"; }, 120s);
  auto first = starts(child.out()).at(0);
  // The package is the unchanged headless binary, and the signature that put_package returns goes
  // into the manifest for 0.2.1.
  std::string sig = site.put_package("brantle-0.2.1", read_text(BRANTLE_HEADLESS_PATH));
  site.put_manifest("0.2.1", "brantle-0.2.1", sig);
  std::string cookie = cookie_for(first.first, first.second);
  // The check is sent before the clock starts, so only the install and the restart are timed.
  request(first.first, "POST", "/api/desktop/update/check", cookie);

  auto t0 = std::chrono::steady_clock::now();
  request(first.first, "POST", "/api/desktop/update/install", cookie);
  // t_exec is taken when the install request returns. The printout reports t_exec - t0 as
  // download, verify and rename.
  auto t_exec = std::chrono::steady_clock::now();
  std::pair<std::uint16_t, std::string> second;
  // Polls every 1 ms, with no time limit, until a second start link appears, which means the
  // restarted process has printed its own link.
  for (;;) {
    auto all = starts(child.out());
    if (all.size() >= 2) {
      second = all[1];
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  // The restarted process prints a new key, so it needs a fresh cookie.
  std::string new_cookie = cookie_for(second.first, second.second);
  std::string status = request(second.first, "GET", "/api/desktop/update", new_cookie);
  auto t1 = std::chrono::steady_clock::now();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("install request to the restarted program answering: %.0f ms (download+verify+rename %.0f ms); "
              "same port: %s; answered: %s\n",
              ms(t1 - t0), ms(t_exec - t0), second.first == first.first ? "yes" : "no",
              status.rfind("HTTP/1.1 200", 0) == 0 ? "200" : "no");
}

}  // namespace

// Takes an optional package size in MB (default 200); stoull throws on text that is not a number.
// Printing the load average first puts the timings in context. The two benchmarks run in order in
// the same process.
int main(int argc, char** argv) {
  std::uint64_t mb = argc > 1 ? std::stoull(argv[1]) : 200;
  std::ifstream load("/proc/loadavg");
  std::string avg;
  std::getline(load, avg);
  std::printf("load average: %s\n", avg.c_str());
  memory_of_install(mb);
  restart_time();
  return 0;
}
