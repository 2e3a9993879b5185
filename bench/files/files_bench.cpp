// Attachment benchmarks (never run as tests), against the test workspace
// server and an in-process local server on a temporary folder. Uploads and
// whole downloads go through the curl program, so the process's memory is
// the local server's own (peak RSS reset before each step).
//
//   bench_files upload   100 MiB through POST /api/pages/{id}/files: time, peak RSS growth
//   bench_files list     GET /api/pages/{id}/files with 1,000 files on the server (first and second refresh)
//   bench_files ranges   64 KiB and 4 MiB ranges at random offsets of a cached 100 MB file
//   bench_files whole    GET of a cached 500 MB file without a range: throughput, peak RSS growth
//   bench_files fetch    a 100 MiB file fetched from the server into the cache: time, peak RSS growth

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "apps/desktop/local/app_state.h"
#include "brantle-core/common/base64.h"
#include "local/support.h"
#include "support/test_workspace_server.h"

namespace {

using namespace brantle;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}
// Peak RSS starts again from the current RSS.
void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}
double mib(long kb) { return static_cast<double>(kb) / 1024.0; }
// Processor time of this process so far (user + system), in ms.
double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

struct Setup {
  brantle::testing::TestWorkspaceServer ts;
  brantle::testing::WorkspaceAccount account = ts.add_account("bench@example.com", "pw", "Bench");
  brantle::testing::TestServer app;
  brantle::testing::WorkspaceDevice device = app.connect_to(ts, account);
  std::string page;

  Setup() {
    auto made = app.call("POST", "/api/pages", {{"Content-Type", "application/json"}}, R"({"title":"Bench"})");
    page = parse_json(made.body)->value("id", "");
    auto synced = app.call("POST", "/api/desktop/sync");
    if (synced.status != 200) std::fprintf(stderr, "sync answered %d\n", synced.status);
  }
  std::string url(const std::string& target) { return "http://127.0.0.1:" + std::to_string(app.port()) + target; }
  // curl's exit status, with the HTTP status written to `code`.
  int curl(const std::string& args, std::string& code) {
    std::string cmd = "curl -s --noproxy '*' -o /dev/null -w '%{http_code}' -H 'Cookie: " + app.cookie() + "' " + args;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    std::size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
    int rc = p ? ::pclose(p) : -1;
    code.assign(buf, n);
    return rc;
  }
  std::string cached(std::size_t size) {
    std::string id = Uuid::new_v4().to_string();
    std::string bytes(size, 'c');
    std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    app.state().store->upsert_file(*Uuid::parse(page), Json{{"id", id}, {"name", "big.bin"}, {"size", size}});
    app.state().store->save_attachment(*Uuid::parse(id), "application/octet-stream", span);
    return id;
  }
};

// 100 MiB less room for the form's own framing, so the body stays within
// the route's 100 MiB limit.
constexpr std::size_t kUploadBytes = 104'857'600 - 4096;

void write_upload(const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary);
  std::string block(1 << 20, 'u');
  for (int i = 0; i < 99; ++i) out << block;
  out << std::string(kUploadBytes - 99 * block.size(), 'u');
}

void upload() {
  Setup s;
  auto file = s.app.dir() / "upload.bin";
  write_upload(file);
  std::string code;
  for (int run = 0; run < 3; ++run) {
    reset_peak();
    long before = status_kb("VmRSS:");
    auto t = Clock::now();
    double cpu = cpu_ms();
    int rc = s.curl("-F 'file=@" + file.string() + "' " + s.url("/api/pages/" + s.page + "/files"), code);
    double ms = ms_since(t);
    long peak = status_kb("VmHWM:");
    std::printf("upload of %.1f MiB: %s (rc %d) in %.0f ms (%.0f ms processor time here and in the test server's "
                "client calls); peak RSS growth %.1f MiB (%.2fx the file)\n",
                kUploadBytes / 1048576.0, code.c_str(), rc, ms, cpu_ms() - cpu, mib(peak - before),
                mib(peak - before) * 1048576.0 / kUploadBytes);
  }
}

void list() {
  Setup s;
  for (int i = 0; i < 1000; ++i) {
    s.ts.seed_file({{"page_id", s.page}, {"name", "f" + std::to_string(i)}, {"mime", "text/plain"}, {"data", "eA=="}});
  }
  for (int run = 0; run < 3; ++run) {
    auto t = Clock::now();
    std::string code;
    s.curl(s.url("/api/pages/" + s.page + "/files"), code);
    std::printf("list refresh of 1,000 files (%s): %s in %.0f ms\n", run == 0 ? "rows inserted" : "rows updated",
                code.c_str(), ms_since(t));
  }
}

void ranges() {
  Setup s;
  constexpr std::uint64_t kSize = 100'000'000;
  std::string id = s.cached(kSize);
  std::mt19937_64 rng(7);
  for (std::uint64_t len : {std::uint64_t{65536}, std::uint64_t{4'194'304}}) {
    // Warm the page cache.
    s.app.get("/api/files/" + id);
    std::vector<double> lat;
    auto t0 = Clock::now();
    const int n = len > 65536 ? 300 : 2000;
    for (int i = 0; i < n; ++i) {
      std::uint64_t first = rng() % (kSize - len);
      auto t = Clock::now();
      auto r = brantle::testing::request(s.app.port(), "GET", "/api/files/" + id,
                                {{"Cookie", s.app.cookie()},
                                 {"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + len - 1)}});
      lat.push_back(ms_since(t));
      if (r.status != 206 || r.body.size() != len) std::fprintf(stderr, "range answered %d\n", r.status);
    }
    double total = ms_since(t0);
    std::printf("ranges of %llu bytes: %.0f req/s, p50 %.2f ms, p99 %.2f ms, %.0f MB/s\n",
                static_cast<unsigned long long>(len), n / (total / 1000.0), percentile(lat, 0.5), percentile(lat, 0.99),
                static_cast<double>(len) * n / (total / 1000.0) / 1e6);
  }
}

void whole() {
  Setup s;
  constexpr std::uint64_t kSize = 500'000'000;
  std::string id = s.cached(kSize);
  std::string code;
  for (int run = 0; run < 3; ++run) {
    reset_peak();
    long before = status_kb("VmRSS:");
    auto t = Clock::now();
    s.curl(s.url("/api/files/" + id), code);
    double ms = ms_since(t);
    long peak = status_kb("VmHWM:");
    std::printf("whole 500 MB download: %s in %.0f ms, %.0f MB/s; peak RSS growth %.1f MiB\n", code.c_str(), ms,
                kSize / (ms / 1000.0) / 1e6, mib(peak - before));
  }
}

void fetch() {
  Setup s;
  auto file = s.app.dir() / "upload.bin";
  write_upload(file);
  std::string code;
  // Put it on the server through the upload, then forget the local copy.
  FILE* p = ::popen(("curl -s --noproxy '*' -H 'Cookie: " + s.app.cookie() + "' -F 'file=@" + file.string() + "' " +
                     s.url("/api/pages/" + s.page + "/files"))
                        .c_str(),
                    "r");
  std::string reply;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) reply.append(buf, n);
  ::pclose(p);
  std::string id = parse_json(reply).value_or(Json::object()).value("id", "");
  for (int run = 0; run < 3; ++run) {
    s.app.state().store->delete_file(*Uuid::parse(id));
    reset_peak();
    long before = status_kb("VmRSS:");
    auto t = Clock::now();
    s.curl(s.url("/api/files/" + id), code);
    double ms = ms_since(t);
    long peak = status_kb("VmHWM:");
    std::printf("fetch of about 100 MiB into the cache (and served): %s in %.0f ms; peak RSS growth %.1f MiB\n",
                code.c_str(), ms, mib(peak - before));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "upload") upload();
  else if (what == "list") list();
  else if (what == "ranges") ranges();
  else if (what == "whole") whole();
  else if (what == "fetch") fetch();
  else {
    std::fprintf(stderr, "usage: bench_files upload|list|ranges|whole|fetch\n");
    return 2;
  }
  return 0;
}
