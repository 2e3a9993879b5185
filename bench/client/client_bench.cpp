// The workspace-server client against the project's test workspace server
// (tests/interop/workspace_server, started here as a child process), and the
// device token in gnome-keyring.
//
//   bench_client [CALLS]        pooled small JSON calls over http and https
//                               (calls/s, p50, p99, client CPU per call), the
//                               cost of a new TLS connection, and the upload
//                               of a 100 MiB file (time, peak RSS growth)
//   bench_client keyring [N]    load_credential against the Secret Service;
//                               run inside tests/support/keyring-session
//
// bench/client/run runs both.

#include <sys/resource.h>

#include <algorithm>
#include <numeric>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "apps/desktop/local/desktop/credentials.h"
#include "apps/desktop/local/http/runtime.h"
#include "apps/desktop/platform/secret_service_credentials.h"
#include "brantle-core/client/server_client.h"
#include "brantle-core/store/store.h"
#include "client/client_support.h"
#include "support/temp_dir.h"
#include "support/test_workspace_server.h"

namespace brantle {
namespace {

using Clock = std::chrono::steady_clock;
using testing::run_on;
using testing::TempDir;
using testing::TestWorkspaceServer;

// Adds user and system time of the whole process, every thread included, as whole seconds plus
// microseconds; callers take the difference across a loop to get the client's CPU cost.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes the element at index p × size, truncated and capped at the last one: for 2000 samples p
// 0.99 picks index 1980, and p 1.0 picks index 2000, capped to 1999, the largest.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// std::exit does not unwind the stack, so the callers' local objects, such as the temporary
// folder, are not destroyed on this path.
void fail(const std::string& what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(1);
}

// kB of a /proc/self/status line such as "VmHWM:".
long status_kb(const char* key) {
  // A line matches when it starts with `key`; atol then skips the spaces after it and stops at "
  // kB". The result is -1 when no line matches.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// One client keeps one pool, so the 50 warm-up calls open the connection (and, for https, finish
// the handshake) before anything is timed. The row's calls/s is calls over the loop's wall time:
// 2000 calls in 0.5 s print 4000.
void pooled(local::Runtime& runtime, const char* scheme, const std::string& url, const std::string& token, int calls) {
  auto c = ServerClient::create(url);
  if (!c) fail(c.error().text());
  c->token = token;
  for (int i = 0; i < 50; ++i)  // connect and warm up
    if (!run_on(runtime, server_call(*c, "GET", "/api/favorites"))) fail("warm-up call");
  std::vector<double> ms;
  const double cpu0 = cpu_seconds();
  const auto start = Clock::now();
  // Each call is timed on its own for the percentiles, and the whole loop is also timed for the
  // rate.
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    auto r = run_on(runtime, server_call(*c, "GET", "/api/favorites"));
    ms.push_back(ms_since(t0));
    if (!r) fail(r.error().text());
  }
  const double total = ms_since(start) / 1000.0;
  const double cpu = cpu_seconds() - cpu0;
  std::printf("| %s, one pooled connection | %.0f | %.3f ms | %.3f ms | %.3f ms |\n", scheme, calls / total,
              percentile(ms, 0.5), percentile(ms, 0.99), cpu / calls * 1000);
}

// Client creation sits inside each timed sample, so every sample covers a new pool, a new TCP and
// TLS connection and one call.
void new_tls_connections(local::Runtime& runtime, const std::string& url, const std::string& token, int n) {
  std::vector<double> ms;
  const double cpu0 = cpu_seconds();
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto c = ServerClient::create(url);  // a client of its own: a new pool, so a new connection
    if (!c) fail(c.error().text());
    c->token = token;
    auto r = run_on(runtime, server_call(*c, "GET", "/api/favorites"));
    ms.push_back(ms_since(t0));
    if (!r) fail(r.error().text());
  }
  const double cpu = cpu_seconds() - cpu0;
  // The rate comes from the sum of the samples, not from wall time, so work between samples is
  // left out.
  std::printf("| https, a new client and TLS connection per call | %.0f | %.3f ms | %.3f ms | %.3f ms |\n",
              n / (std::accumulate(ms.begin(), ms.end(), 0.0) / 1000), percentile(ms, 0.5), percentile(ms, 0.99),
              cpu / n * 1000);
}

// The script writes ca.pem, server.pem and server-key.pem into the temporary folder; both paths
// are single-quoted so spaces in them survive the shell. The CA becomes the client's trust anchor
// so the https server's certificate is accepted.
int server_benchmarks(int calls) {
  TempDir tmp;
  std::string cmd = std::string("'") + BRANTLE_SOURCE_DIR + "/tests/interop/workspace_server/make-test-ca' '" +
                    tmp.path().string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) fail("make-test-ca");
  client::set_test_trust_anchor((tmp.path() / "ca.pem").string());
  TestWorkspaceServer server(TestWorkspaceServer::Options{(tmp.path() / "server.pem").string(),
                                                          (tmp.path() / "server-key.pem").string()});
  auto account = server.add_account("ann@example.com", "pw", "Ann");
  auto device = server.add_device(account.user_id);
  local::Runtime runtime(2);

  std::printf("GET /api/favorites (small JSON reply), %d calls after 50 to warm up; client CPU = this process's\n"
              "user + system time per call (the server is another process)\n\n", calls);
  std::printf("| case | calls/s | p50 | p99 | client CPU per call |\n|---|---:|---:|---:|---:|\n");
  pooled(runtime, "http", server.url(), device.token, calls);
  pooled(runtime, "https", server.https_url(), device.token, calls);
  // At least 20 new connections, else one for every 20 pooled calls: 2000 calls give 100, and 100
  // calls give 20.
  new_tls_connections(runtime, server.https_url(), device.token, std::max(20, calls / 20));

  // The upload: 100 MiB from the caller's buffer, over http on loopback.
  auto opened = open_store(tmp.path() / "workspace.db");
  if (!opened) fail(opened.error().text());
  auto page = Uuid::parse(server.seed_page({{"owner", account.user_id}, {"title", "P"}})["id"].get<std::string>());
  auto c = ServerClient::create(server.url());
  c->token = device.token;
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // peak RSS := current RSS
  const long rss0 = status_kb("VmHWM:");
  // Every byte is written, so every page of the buffer is resident before rss_buffer is read; the
  // difference from rss0 is the caller's own buffer.
  std::vector<std::uint8_t> bytes(100u << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  const long rss_buffer = status_kb("VmHWM:");
  const double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  auto row = run_on(runtime, upload_file(*c, *opened, *page, "big.bin", "application/octet-stream", bytes));
  const double up_ms = ms_since(t0);
  const double up_cpu = cpu_seconds() - cpu0;
  if (!row) fail(row.error().text());
  const long rss1 = status_kb("VmHWM:");
  // Growth is in kB and is turned into MiB: a growth of 153600 kB prints 150.0 MiB and 1.50 x the
  // file.
  std::printf("\nupload_file of 100 MiB over http (with the local cached copy): %.0f ms, client CPU %.0f ms; "
              "peak RSS growth %.1f MiB (%.2f x the file; %.1f MiB of it the caller's buffer)\n",
              up_ms, up_cpu * 1000, (rss1 - rss0) / 1024.0, (rss1 - rss0) / 1024.0 / 100.0,
              (rss_buffer - rss0) / 1024.0);
  // Clears the trust anchor again, so it does not stay set after this run.
  client::set_test_trust_anchor("");
  return 0;
}

// Saves one token, reads it back n + 10 times, keeps only the last n timings, and deletes the
// credentials at the end. Percentile 1.0 is the largest sample.
int keyring_benchmark(int n) {
  TempDir tmp;
  auto opened = open_store(tmp.path() / "workspace.db");
  if (!opened) fail(opened.error().text());
  platform::SecretServiceCredentialStore keyring;
  if (auto s = local::save_credential(**opened, keyring, "bench-token-not-secret"); !s) fail(s.error());
  std::vector<double> ms;
  for (int i = 0; i < n + 10; ++i) {
    auto t0 = Clock::now();
    auto token = local::load_credential(**opened, keyring);
    if (i >= 10) ms.push_back(ms_since(t0));  // the first ones open the bus connection
    if (!token) fail("no token read");
  }
  std::printf("load_credential against gnome-keyring, %d reads after 10: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", n,
              percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));
  local::delete_credentials(**opened, keyring);
  return 0;
}

}  // namespace
}  // namespace brantle

int main(int argc, char** argv) {
  // "keyring" picks the keyring run (500 reads by default); any other first argument is read as
  // the call count (2000 by default).
  if (argc > 1 && std::string(argv[1]) == "keyring") return brantle::keyring_benchmark(argc > 2 ? std::atoi(argv[2]) : 500);
  return brantle::server_benchmarks(argc > 1 ? std::atoi(argv[1]) : 2000);
}
