// The local server under hostile input on loopback: requests that once
// ended, swelled or starved the server, each followed by proof that it still
// serves.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "brantle-core/common/json.h"
#include "brantle-core/store/page_docs.h"
#include "local/support.h"
#include "support/yjs_updates.h"

namespace brantle::testing {
namespace {

// Peak resident memory of this process, in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}
long peak_kib() { return status_kib("VmHWM:"); }
// Starts a new peak-memory measurement.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }


// Sends as much of `raw` as the server takes (it may close early), then
// reads until it closes, `until` shows up, or 20 s pass.
std::string exchange(std::uint16_t port, const std::string& raw, const std::string& until = {}) {
  int fd = connect_loopback(port, 20);
  if (fd < 0) return {};
  for (std::size_t sent = 0; sent < raw.size();) {
    ssize_t n = ::send(fd, raw.data() + sent, std::min<std::size_t>(raw.size() - sent, 1 << 20), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (!until.empty() && got.find(until) != std::string::npos) break;
  }
  ::close(fd);
  return got;
}

// ------------------------------------------------- chunked bodies past limits

// The bodies are built when a case runs: as parameter values they would be
// built (megabytes of them) by every process of this test program at start.
struct ChunkCase {
  const char* name;
  std::string (*body)();  // the chunked body as sent
};

class ChunkedLimits : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkedLimits, AreRefusedWithoutSwellingTheServerWhichGoesOnServing) {
  TestServer srv;
  ASSERT_EQ(srv.get("/api/pages").status, 200);
  std::string raw = "POST /api/pages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                    "\r\nCookie: " + srv.cookie() +
                    "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + GetParam().body();
  reset_peak();
  const long before = peak_kib();
  std::string got = exchange(srv.port(), raw);
  // Refused as too large, or the connection closed: never an accepted body.
  EXPECT_TRUE(got.empty() || got.rfind("HTTP/1.1 413", 0) == 0) << got.substr(0, 200);
  EXPECT_LT(peak_kib() - before, 4 * 1024) << "KiB grown at peak";
  EXPECT_EQ(srv.get("/api/pages").status, 200);
}

std::string many_trailer_fields() {
  std::string body = "2\r\n{}\r\n0\r\n";
  for (int i = 0; i < 16 * 1024; ++i) body += "X-T" + std::to_string(i) + ": " + std::string(1000, 't') + "\r\n";
  return body + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, ChunkedLimits,
    ::testing::Values(
        // One trailer field longer than a header field can be.
        ChunkCase{"OneHugeTrailerField", [] { return "2\r\n{}\r\n0\r\nX: " + std::string(70000, 't') + "\r\n\r\n"; }},
        // 16 MiB of trailer in 1 KB fields.
        ChunkCase{"ManyTrailerFields", many_trailer_fields},
        // 8 MiB of one chunk extension.
        ChunkCase{"LongChunkExtension", [] { return "2;e=" + std::string(8 << 20, 'x') + "\r\n{}\r\n0\r\n\r\n"; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostileInput, AHugeTrailerFieldOnAGetDoesNotEndTheServer) {
  TestServer srv;
  std::string raw = "GET /api/pages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                    "\r\nCookie: " + srv.cookie() + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
                    std::string(70000, 't') + "\r\n\r\n";
  std::string got = exchange(srv.port(), raw);
  EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(srv.get("/api/pages").status, 200);
}

// ------------------------------------------------------------ nested JSON

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(HostileInput, NestingPast512LevelsIsRefusedWithTheLimitNamed) {
  TestServer srv;
  auto deep = srv.call("POST", "/api/pages", {{"Content-Type", "application/json"}}, nested(513));
  EXPECT_EQ(deep.status, 400);
  EXPECT_NE(deep.body.find("512"), std::string::npos) << deep.body;
  auto ok = srv.call("POST", "/api/pages", {{"Content-Type", "application/json"}}, nested(512));
  EXPECT_NE(ok.status, 400) << ok.body;
  EXPECT_LT(ok.status, 500) << ok.body;
  // Objects count too, and the strict parser holds the same limit for everyone.
  std::string objects;
  for (int i = 0; i < 513; ++i) objects += "{\"a\":";
  objects += "1" + std::string(513, '}');
  EXPECT_FALSE(parse_json_strict(objects));
  EXPECT_FALSE(parse_ordered_json_strict(objects));
  EXPECT_TRUE(parse_json_strict(nested(512)));
}

TEST(HostileInput, AMillionNestedArraysCostLittleMemoryToRefuse) {
  const std::string text = nested(1 << 20);  // 2 MiB
  reset_peak();
  const long base = peak_kib();
  auto parsed = parse_json_strict(text);
  EXPECT_FALSE(parsed);
  EXPECT_LT(peak_kib() - base, 10 * 1024) << "KiB at peak";
}

// ------------------------------------------------------------ search limits

TEST(HostileInput, AQueryPastTheLikePatternLimitIsAnsweredNotFailed) {
  TestServer srv;
  const std::string title = "needle" + std::string(55000, 'n');
  ASSERT_TRUE(srv.state().store->create_page(std::nullopt, title));
  for (std::size_t size : {49998u, 50000u, 55000u, 56000u}) {
    const std::string q(size, 'n');
    auto pages = srv.get("/api/pages?q=" + q);
    ASSERT_EQ(pages.status, 200) << size << ": " << pages.body.substr(0, 200);
    auto v = parse_json(pages.body);
    ASSERT_TRUE(v);
    // The one title holds 55,000 n's: longer queries cannot match it.
    ASSERT_TRUE(v->is_array());
    EXPECT_EQ(v->size(), size <= 55000 ? 1u : 0u) << size;
  }
}

// -------------------------------------------------- frames with the upgrade

std::string masked_frame(std::uint8_t opcode, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

TEST(HostileInput, FramesSentWithTheUpgradeAreRead) {
  TestServer srv;
  auto page = srv.state().store->create_page(std::nullopt, "Doc");
  ASSERT_TRUE(page);
  auto update = paragraphs_update(77, {"hello"});
  const std::string rid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  std::string raw = "GET /api/pages/" + id_text(*page) + "/sync HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(srv.port()) + "\r\nCookie: " + srv.cookie() +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  raw += masked_frame(0x2, std::string(update.begin(), update.end()));
  raw += masked_frame(0x1, "{\"type\":\"flush\",\"request_id\":\"" + rid + "\"}");
  std::string got = exchange(srv.port(), raw, "flush_ack");
  EXPECT_NE(got.find("101"), std::string::npos) << got.substr(0, 200);
  EXPECT_NE(got.find("flush_ack"), std::string::npos);
  auto state = srv.state().store->page_doc_state(*page);
  ASSERT_TRUE(state && *state);
  auto text = doc_plain_text(**state);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "hello");
}

// --------------------------------------------------------- file permissions

TEST(HostileInput, TheWorkspaceIsReadableByItsUserOnly) {
  namespace fs = std::filesystem;
  for (bool loose_before : {false, true}) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "data";
    if (loose_before) {
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms(0755));
      { TestServer first(dir); }
      fs::permissions(dir, fs::perms(0755));
      fs::permissions(dir / "workspace.db", fs::perms(0644));
    }
    TestServer srv(dir);
    ASSERT_EQ(srv.get("/api/pages").status, 200);
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700)) << loose_before;
    for (const char* name : {"workspace.db", "workspace.db-wal", "workspace.db-shm"}) {
      if (!fs::exists(dir / name)) continue;
      EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all, fs::perms(0600)) << name << loose_before;
    }
    EXPECT_TRUE(fs::exists(dir / "workspace.db"));
  }
}

}  // namespace
}  // namespace brantle::testing
