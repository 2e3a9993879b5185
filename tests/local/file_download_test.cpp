// Attachment downloads: the cache with byte ranges, names and types, the
// fetch from the test workspace server into the cache, and the metadata
// route. Replies are read raw where the order of headers matters.

#ifdef NODE_EXECUTABLE

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/desktop/local/desktop/credentials.h"
#include "apps/desktop/local/files/files.h"
#include "brantle-core/common/base64.h"
#include "local/model_files.h"
#include "local/sync_fixture.h"

namespace brantle::testing {
namespace {

namespace fs = std::filesystem;

// kGone is the message used when the server answers 404 or the file's page has left the device.
// kNotHere is used for an id that has no local row and cannot be fetched.
constexpr const char* kGone = "This file was deleted, or you no longer have access to it.";
constexpr const char* kNotHere = "This file is not on this device.";

// Every file error must carry no-store, and a body equal byte for byte to the serialized object.
// Key order and spacing therefore count.
void expect_file_error(const Reply& r, int status, const std::string& code, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.body, Json({{"code", code}, {"error", message}}).dump());
}

// Byte i is (7i + i/251) mod 256; for example i=1 gives 7 and i=251 gives 222. The i/251 term
// shifts the 256-byte cycle, so a slice read from the wrong offset rarely matches.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// If the folder is missing, the error code ends the iteration at once and the list comes back
// empty.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// A local row on a page with a cached copy.
std::string cached_file(TestServer& app, const std::string& page, const std::string& name, const std::string& mime,
                        const std::string& bytes) {
  // Makes a local file row and a cached copy of `bytes`. Failures are checked with EXPECT, so the
  // test goes on and fails later at the download.
  std::string id = Uuid::new_v4().to_string();
  Store& s = *app.state().store;
  EXPECT_TRUE(s.upsert_file(*Uuid::parse(page), Json{{"id", id}, {"name", name}, {"mime", mime},
                                                     {"size", bytes.size()}, {"created_at", "2026-01-01T00:00:00Z"}}));
  std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto saved = s.save_attachment(*Uuid::parse(id), mime, span);
  // The outer result must succeed and the value it holds must be true.
  EXPECT_TRUE(saved && *saved);
  return id;
}

// Creates a page through the route. It returns empty text on failure, so later calls on that page
// fail visibly.
std::string make_page(TestServer& app) {
  auto made = app.call("POST", "/api/pages", {{"Content-Type", "application/json"}}, R"({"title":"P"})");
  EXPECT_EQ(made.status, 201);
  auto j = parse_json(made.body);
  return j ? j->value("id", "") : "";
}

// A TestServer on its own, with no workspace server behind it. `app` is declared before `page`, so
// the page initializer can already call it.
class CachedDownloads : public ::testing::Test {
 protected:
  TestServer app;
  std::string page = make_page(app);
  Reply get(const std::string& id, std::optional<std::string> range = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (range) headers.emplace_back("Range", *range);
    return app.call("GET", "/api/files/" + id, headers);
  }
};

// Served cases: a suffix such as "-100" takes the last 100 bytes (900-999), and a suffix or end
// past the file is cut to byte 999. Spaces and one plus sign around the numbers are accepted.
// Refused cases get 416: start at or past the size, end before start, a zero or empty suffix,
// several ranges, another or capitalized unit, non-digits, or numbers past 64 bits.
TEST_F(CachedDownloads, RangesTable) {
  std::string data = pattern_bytes(1000);
  std::string id = cached_file(app, page, "data.bin", "application/octet-stream", data);
  struct Case {
    std::string range;
    std::uint64_t first, last;  // served, for 206
  };
  std::vector<Case> served = {{"bytes=0-499", 0, 499},  {"bytes=500-", 500, 999},   {"bytes=-100", 900, 999},
                              {"bytes=-5000", 0, 999},  {"bytes=0-5000", 0, 999},   {"bytes= 10 - 20 ", 10, 20},
                              {"bytes=+5-+9", 5, 9}};
  for (const auto& c : served) {
    SCOPED_TRACE(c.range);
    Reply r = get(id, c.range);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.header("content-range"), fmt::format("bytes {}-{}/1000", c.first, c.last));
    // The end is inclusive, hence the +1 in the length.
    EXPECT_EQ(r.body, data.substr(c.first, c.last - c.first + 1));
  }
  for (std::string range : {"bytes=1000-", "bytes=5-2", "bytes=-0", "bytes=-", "bytes=0-1,5-6", "Bytes=0-1",
                            "items=0-1", "bytes=abc", "bytes=18446744073709551615-", "bytes=0-99999999999999999999"}) {
    SCOPED_TRACE(range);
    Reply r = get(id, range);
    expect_file_error(r, 416, "error", "A single satisfiable byte range is required");
    EXPECT_EQ(r.header("content-range"), "bytes */1000");
  }
  // A byte above 126 makes the header count as absent.
  Reply whole = get(id, "bytes=0-1\xe9");
  // The header is ignored and the whole file is served.
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
}

// An open range on a 10 MiB file is cut to the first 4 MiB (0..4194303). Header names are lowered
// and the transport headers are dropped, so only the order the handler writes is compared.
TEST_F(CachedDownloads, OpenRangeIsCutAndHeadersComeInOrder) {
  std::string data = pattern_bytes(10'485'760);
  std::string id = cached_file(app, page, "big.png", "image/png", data);
  Reply r = get(id, "bytes=0-");
  ASSERT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), 4'194'304u);
  EXPECT_EQ(r.body, data.substr(0, 4'194'304));
  std::vector<std::string> names;
  for (const auto& [n, v] : r.headers) {
    std::string lower;
    // tolower needs a non-negative value, hence the cast to unsigned char.
    for (char c : n) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower != "content-length" && lower != "connection" && lower != "keep-alive") names.push_back(lower);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"content-range", "accept-ranges", "content-type", "content-disposition",
                                             "x-content-type-options", "cache-control"}));
  EXPECT_EQ(r.header("content-range"), "bytes 0-4194303/10485760");
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("cache-control"), "private, no-cache");
  // Whole, from the file in pieces.
  Reply all = get(id);
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.header("content-range"), std::nullopt);
  EXPECT_EQ(all.body, data);
}

// A file of 0 bytes has no byte 0, so even "bytes=0-" cannot be satisfied. A plain GET gives 200
// with length 0.
TEST_F(CachedDownloads, EmptyFile) {
  std::string id = cached_file(app, page, "empty.txt", "text/plain", "");
  Reply r = get(id, "bytes=0-");
  expect_file_error(r, 416, "error", "A single satisfiable byte range is required");
  EXPECT_EQ(r.header("content-range"), "bytes */0");
  Reply whole = get(id);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "");
  EXPECT_EQ(whole.header("content-length"), "0");
}

// Name and type cases. In the filename, each é, each parenthesis, the quote, CR and LF become "_",
// while the space is kept. Only the lower-case image/png is shown inline; svg and the upper-case
// type are sent as attachments, with the type as stored. An empty type is taken from the
// extension: .mp4 gives video/mp4 inline, and an unknown one gives octet-stream as an attachment.
TEST_F(CachedDownloads, NamesAndTypesTable) {
  struct Case {
    std::string name, mime, type, disposition;
  };
  std::vector<Case> cases = {
      {"Résumé (final).pdf", "application/pdf", "application/pdf", "attachment; filename=\"R_sum_ _final_.pdf\""},
      {"x.svg", "image/svg+xml", "image/svg+xml", "attachment; filename=\"x.svg\""},
      {"x.png", "IMAGE/PNG", "IMAGE/PNG", "attachment; filename=\"x.png\""},
      {"x.png", "image/png", "image/png", "inline; filename=\"x.png\""},
      {"clip.mp4", "", "video/mp4", "inline; filename=\"clip.mp4\""},
      {"notes.zzz", "", "application/octet-stream", "attachment; filename=\"notes.zzz\""},
      {"a\"b\r\n.txt", "text/plain", "text/plain", "attachment; filename=\"a_b__.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.mime);
    std::string id = cached_file(app, page, c.name, c.mime, "x");
    if (c.mime.empty()) {
      // The cache keeps the type it was given: none here.
      EXPECT_EQ(app.state().store->get_file(*Uuid::parse(id))->value().mime, "");
    }
    Reply r = get(id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.header("content-disposition"), c.disposition);
  }
}

// Metadata of a row with a name is built from the row, keys in sorted order, with the download
// route as url. With no server configured, an unknown id answers 404 kNotHere on both routes.
TEST_F(CachedDownloads, StandaloneWithoutACopyAndMetadata) {
  std::string id = cached_file(app, page, "n.txt", "text/plain", "abc");
  // Metadata of a named row: answered here.
  Reply meta = app.get("/api/files/" + id + "/metadata");
  ASSERT_EQ(meta.status, 200);
  EXPECT_EQ(meta.body, Json({{"created_at", "2026-01-01T00:00:00Z"},
                             {"id", id},
                             {"mime", "text/plain"},
                             {"name", "n.txt"},
                             {"size", 3},
                             {"url", "/api/files/" + id}})
                           .dump());
  std::string unknown = Uuid::new_v4().to_string();
  expect_file_error(get(unknown), 404, "not_found", kNotHere);
  expect_file_error(app.get("/api/files/" + unknown + "/metadata"), 404, "not_found", kNotHere);
}

// The lookup finds the path, but reading it as a file fails. The reply is a 500 whose message has
// text after the prefix, and the directory is not removed.
TEST_F(CachedDownloads, ReadFailureAfterTheLookupLeavesWhatIsThere) {
  std::string id = cached_file(app, page, "n.txt", "text/plain", "abc");
  fs::path copy = app.dir() / "attachments" / id;
  fs::remove(copy);
  fs::create_directory(copy);  // found by the lookup, unreadable as a file
  Reply r = get(id);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("cache-control"), "no-store");
  auto j = parse_json(r.body);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->value("code", ""), "error");
  EXPECT_EQ(j->value("error", "").rfind("Internal error: ", 0), 0u) << r.body;
  EXPECT_GT(j->value("error", "").size(), std::string("Internal error: ").size());
  EXPECT_TRUE(fs::is_directory(copy));
}

// The page row is deleted by SQL, past any route.
TEST_F(CachedDownloads, FileOfAPageNoLongerHereIsGone) {
  std::string id = cached_file(app, page, "n.txt", "text/plain", "abc");
  std::string other = make_page(app);
  std::string id2 = cached_file(app, other, "m.txt", "text/plain", "def");
  Store& s = *app.state().store;
  // The page left this device (as a pull that deletes it leaves things).
  ASSERT_TRUE(store::write(s, [&](store::Connection& c) -> CoreResult<void> {
    auto r = c.execute("DELETE FROM pages WHERE id=?1", {page});
    if (!r) return fail(r.error());
    return {};
  }));
  // The download reports the file gone, and clears both its row and its cached copy.
  expect_file_error(get(id), 404, "not_found", kGone);
  EXPECT_FALSE(s.get_file(*Uuid::parse(id))->has_value());
  EXPECT_FALSE(fs::exists(app.dir() / "attachments" / id));
  // The file of a page still here is served as before.
  EXPECT_EQ(get(id2).body, "def");
}

// A SyncFixture with a test workspace server. SetUp runs a sync cycle after creating the page, so
// the page exists on the server before files are seeded there.
class Fetches : public SyncFixture {
 protected:
  std::string page;
  void SetUp() override {
    SyncFixture::SetUp();
    page = new_page("Doc");
    ASSERT_TRUE(run_cycle(true).has_value());
  }
  // Puts the file on the test server only, so the app has neither a row nor a copy until a
  // download fetches it.
  std::string seed(const std::string& data, const std::string& name = "s.txt", const std::string& mime = "text/plain") {
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    auto f = ts().seed_file({{"page_id", page}, {"name", name}, {"mime", mime}, {"data", base64_encode(bytes)}});
    return f.value("id", "");
  }
  Reply get(const std::string& id) { return app().get("/api/files/" + id); }
  // Counts the test server's logged requests for the file's download path.
  std::size_t fetches(const std::string& id) { return logged("/api/files/" + id).size(); }
  fs::path cache_dir() { return app().dir() / "attachments"; }
  // Makes the test server answer GETs of `path` with `action` instead of the file.
  void fault(const std::string& path, const Json& action) {
    ts().add_fault(Json{{"method", "GET"}, {"path", path}, {"action", action}});
  }
};

// The first GET fetches the file and writes it to attachments/<id>. The second is served from
// there, so only one fetch is logged, and the folder holds just the copy, with no part file left.
TEST_F(Fetches, FetchedOnceIntoTheCache) {
  std::string data = pattern_bytes(300'000);
  std::string id = seed(data);
  Reply r = get(id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, data);
  EXPECT_EQ(read_file(cache_dir() / id), data);
  auto row = store().get_file(*Uuid::parse(id));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->mime, "text/plain");  // "; charset=binary" left out
  EXPECT_EQ(r.header("content-type"), "text/plain");
  Reply again = get(id);
  EXPECT_EQ(again.body, data);
  EXPECT_EQ(fetches(id), 1u);
  EXPECT_EQ(folder_names(cache_dir()), std::vector<std::string>{id});
  // A row without a name (left by the fetch): the metadata asks the server,
  // whose JSON comes back as it is, keys in byte order; nothing is stored.
  Reply meta = app().get("/api/files/" + id + "/metadata");
  ASSERT_EQ(meta.status, 200) << meta.body;
  auto j = parse_json(meta.body);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->value("uploaded_from", ""), "workspace");
  EXPECT_EQ(meta.body, j->dump());
  // The row's name stays empty, which shows the server's answer was not stored.
  EXPECT_EQ((*store().get_file(*Uuid::parse(id)))->name, "");
}

// How a failed fetch is reported: a 401 becomes 503 signed_out, a 404 becomes 404 gone, a 500
// becomes a generic 500, and a dropped connection or a short body becomes 503 offline. Each case
// seeds a fresh file, and none may leave a row or a copy behind.
TEST_F(Fetches, FailuresTable) {
  struct Case {
    const char* what;
    Json action;  // of a fault on the download; null: none
    int status;
    std::string code, message;
  };
  std::vector<Case> cases = {
      {"401", {{"type", "reply"}, {"status", 401}, {"json", {{"error", "no"}}}}, 503, "signed_out",
       "Sign in to the server again under More → Sync and server."},
      {"404", {{"type", "reply"}, {"status", 404}, {"json", {{"error", "Not found"}}}}, 404, "not_found", kGone},
      {"500", {{"type", "raw"}, {"status", 500}, {"content_type", "text/plain"}, {"body", "it broke"}}, 500, "error",
       "the attachment is not available"},
      {"a dropped connection", {{"type", "close"}}, 503, "offline",
       "The server cannot be reached. Try again when this device is online."},
      {"half a body", {{"type", "half_body"}}, 503, "offline",
       "The server cannot be reached. Try again when this device is online."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = seed("0123456789");
    fault("/api/files/" + id, c.action);
    expect_file_error(get(id), c.status, c.code, c.message);
    EXPECT_FALSE(store().get_file(*Uuid::parse(id))->has_value());
    EXPECT_TRUE(folder_names(cache_dir()).empty());
  }
  // Without a token.
  std::string id = seed("x");
  // With no credentials, the download answers signed_out. The metadata route has no local row to
  // answer from, so it answers not here.
  local::delete_credentials(app().state());
  expect_file_error(get(id), 503, "signed_out", "Sign in to the server again under More → Sync and server.");
  expect_file_error(app().get("/api/files/" + id + "/metadata"), 404, "not_found", kNotHere);
}

TEST_F(Fetches, LargerThanTheCapIsRefusedAndNothingIsKept) {
  auto s = load_settings(store());
  ASSERT_TRUE(s);
  // No route sets a cap this low: it is written into the database itself.
  ASSERT_TRUE(store().save_settings(*s));
  sql("UPDATE meta SET value=json_set(value,'$.attachment_cap_bytes',1000000) WHERE key='settings'");
  ASSERT_EQ(load_settings(store())->attachment_cap_bytes, 1'000'000u);
  std::string id = seed(pattern_bytes(1'500'000));
  // 1,500,000 bytes exceed the 1,000,000 cap and are refused as too_large.
  expect_file_error(get(id), 503, "too_large", "This file is larger than the space for attachments on this device.");
  EXPECT_FALSE(store().get_file(*Uuid::parse(id))->has_value());
  EXPECT_TRUE(folder_names(cache_dir()).empty());
  // One that fits is fetched.
  std::string small = seed(pattern_bytes(999'999));
  EXPECT_EQ(get(small).status, 200);
}

// Eight concurrent fetches of 400,000 bytes under a 1,000,000 cap: two copies make 800,000 and
// fit, three make 1,200,000 and do not. The bytes on disk, and the sizes of rows marked as cached,
// must both stay within the cap.
TEST_F(Fetches, FetchesAtOnceNeverLeaveTheCacheAboveTheCap) {
  auto s = load_settings(store());
  ASSERT_TRUE(s);
  ASSERT_TRUE(store().save_settings(*s));
  constexpr std::uint64_t kCap = 1'000'000;
  sql("UPDATE meta SET value=json_set(value,'$.attachment_cap_bytes',1000000) WHERE key='settings'");
  // Any two fit, three do not.
  constexpr std::size_t kEach = 400'000;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(seed(pattern_bytes(kEach)));
  std::vector<int> statuses(ids.size());
  std::vector<std::thread> readers;
  // Each thread captures its own index and writes only its own slot of statuses.
  for (std::size_t i = 0; i < ids.size(); ++i) readers.emplace_back([&, i] { statuses[i] = get(ids[i]).status; });
  for (auto& r : readers) r.join();
  // A copy may be evicted by another fetch before its own reply reads it:
  // that reply is the read failure, never a wrong body.
  for (int st : statuses) EXPECT_TRUE(st == 200 || st == 500) << st;
  std::uint64_t on_disk = 0;
  for (const auto& name : folder_names(cache_dir())) {
    // No part file may remain once every reply is in.
    EXPECT_FALSE(is_attachment_part_name(name)) << name;
    on_disk += fs::file_size(cache_dir() / name);
  }
  EXPECT_LE(on_disk, kCap);
  std::uint64_t recorded = 0;
  for (const auto& id : ids) {
    auto row = store().get_file(*Uuid::parse(id));
    ASSERT_TRUE(row && *row);
    // Only rows with a local_path count as held in the cache.
    if ((*row)->local_path) recorded += (*row)->size;
  }
  EXPECT_LE(recorded, kCap);
}

// Leftover files are planted before the server starts on this folder. Start-up removes the part
// file and the temporary and keeps the finished copy.
TEST(AttachmentFolder, PartFilesAndTemporariesOfAnInterruptedRunGoAtStart) {
  TempDir dir;
  const fs::path folder = dir.path() / "attachments";
  fs::create_directories(folder);
  const Uuid id = Uuid::new_v4();
  const fs::path part = attachment_part_path(folder, id);
  const fs::path temp = folder / (id_text(id) + ".tmp-Zx81qa");
  const fs::path copy = folder / id_text(id);
  for (const auto& p : {part, temp, copy}) std::ofstream(p) << "left behind";
  TestServer app(dir.path());
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::exists(copy));
}

// The whole flow over real TLS, the workspace connected in-process to the
// server's https address with the test CA as the only trust anchor.
TEST(AttachmentsOverTls, EndToEnd) {
  TestCa ca;
  TestWorkspaceServer ts(TestWorkspaceServer::Options{ca.file("server.pem").string(), ca.file("server-key.pem").string()});
  ASSERT_FALSE(ts.https_url().empty());
  client::set_test_trust_anchor(ca.ca());
  // Resets the trust anchor when the test leaves scope, including an early return from a failed
  // ASSERT.
  struct Clear {
    ~Clear() { client::set_test_trust_anchor(""); }
  } clear;
  auto account = ts.add_account("ann@example.com", "pw", "Ann");
  TestServer app;
  Store& store = *app.state().store;
  // Connects the store to the https address, and then saves a device token, so the app's requests
  // to the server are authorized.
  ASSERT_TRUE(store.connect_to_server(ts.https_url(), *Uuid::parse(account.user_id), account.name, std::nullopt));
  auto device = ts.add_device(account.user_id);
  ASSERT_TRUE(local::save_credential(app.state(), device.token));

  std::string page = make_page(app);
  // A sync puts the page on the server before the upload refers to it.
  ASSERT_EQ(app.call("POST", "/api/desktop/sync").status, 200);
  std::string data = pattern_bytes(10'485'760);
  std::string boundary = "e2eboundary0123456789";
  // A multipart body built by hand, holding one part named "file" with the 10 MiB data.
  std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"ten.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
  Reply up = app.call("POST", "/api/pages/" + page + "/files",
                      {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, form);
  ASSERT_EQ(up.status, 200) << up.body;
  std::string id = parse_json(up.body)->value("id", "");
  Reply listed = app.get("/api/pages/" + page + "/files");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(parse_json(listed.body)->at(0).value("id", ""), id);
  // Downloaded from the server, not from the upload's copy.
  ASSERT_TRUE(store.delete_file(*Uuid::parse(id)));
  Reply whole = app.get("/api/files/" + id);
  ASSERT_EQ(whole.status, 200) << whole.body;
  // EXPECT_TRUE on == keeps gtest from printing 10 MiB of bytes on failure.
  EXPECT_TRUE(whole.body == data);
  Reply part = app.call("GET", "/api/files/" + id, {{"Range", "bytes=1000-1999"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == data.substr(1000, 1000));
  Reply meta = app.get("/api/files/" + id + "/metadata");
  EXPECT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(app.call("DELETE", "/api/files/" + id).status, 204);
  auto log = ts.log();
  ASSERT_FALSE(log.empty());
  // Every request the server logged must have come over TLS.
  for (const auto& e : log) EXPECT_TRUE(e.value("tls", false)) << e.value("target", "");
}

}  // namespace
}  // namespace brantle::testing

#endif
