// The attachment routes: list, upload and delete, standalone and against the
// test workspace server (its log is the witness of what was sent), with the
// upload's body read as it arrives.

#ifdef NODE_EXECUTABLE

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "apps/desktop/local/desktop/credentials.h"
#include "apps/desktop/local/files/files.h"
#include "apps/desktop/local/http/body_reader.h"
#include "local/sync_fixture.h"

namespace brantle::testing {
namespace {

namespace fs = std::filesystem;

// Every form helper writes this boundary, and form_type() names it in the Content-Type, so the
// parts built here and the header that announces them always agree.
constexpr std::string_view kBoundary = "------------------------5d1f0c2a9e3b4c71";
// The message a standalone workspace gives when asked to delete a file id it does not have.
constexpr const char* kGone = "This file was deleted, or you no longer have access to it.";
// The message every signed_out refusal carries, whether the token is missing or the server refused
// it.
constexpr const char* kSignIn = "Sign in to the server again under More → Sync and server.";

// The default Content-Type for upload(); tests that want the HTTP layer's refusal pass a different
// type instead.
std::string form_type() { return "multipart/form-data; boundary=" + std::string(kBoundary); }
// One multipart part: the delimiter line, the given head (several header lines may be joined by
// CRLF), a blank line, then the data and the CRLF that ends the part. A caller that leaves the
// final CRLF off can build a truncated body by hand.
std::string form_part(const std::string& head, const std::string& data) {
  return "--" + std::string(kBoundary) + "\r\n" + head + "\r\n\r\n" + data + "\r\n";
}
// A part under the field name "file", carrying a filename and a Content-Type; the defaults
// describe a PDF called a.pdf.
std::string file_part(const std::string& data, const std::string& name = "a.pdf",
                      const std::string& type = "application/pdf") {
  return form_part(
      "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\nContent-Type: " + type, data);
}
// The closing delimiter, with two dashes after the boundary, that ends the whole form.
std::string form_end() { return "--" + std::string(kBoundary) + "--\r\n"; }
// A complete body with one file part followed by the closing delimiter.
std::string one_file_form(const std::string& data, const std::string& name = "a.pdf",
                          const std::string& type = "application/pdf") {
  return file_part(data, name, type) + form_end();
}

// An attachment error: its status, code and message, the no-store header
// and the two keys in order.
void expect_file_error(const Reply& r, int status, const std::string& code, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.header("cache-control"), "no-store");
  // The whole body is compared as a string, so an extra key, a different key order or different
  // spacing fails the check.
  EXPECT_EQ(r.body, Json({{"code", code}, {"error", message}}).dump());
}

// Returns the entry names in `dir`, sorted so they compare as a list; the error_code overload
// makes a missing directory yield an empty list instead of throwing.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether `changed` was signalled since the last look (or is within a
// moment). The sync loop is the one that waits on the signal.
bool changed_signalled(local::AppState& state) {
  // Polls 20 times at 10 ms, so it gives up after about 200 ms. Each take clears the signal, which
  // is why tests call this once to drop an earlier signal before the step they check.
  for (int i = 0; i < 20; ++i) {
    if (state.changed.take_signalled()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs against the fixture's app and its test workspace server. TearDown puts the list refresh
// limit back to 10 s, so a test that shortens it leaves no shorter limit behind for the next one.
class Attachments : public SyncFixture {
 protected:
  void TearDown() override {
    local::files_testing::set_list_refresh_limit(std::chrono::seconds(10));
    SyncFixture::TearDown();
  }

  // Takes the content type as a parameter so a test can send a body under a type that is not a
  // form.
  Reply upload(const std::string& page, const std::string& body, std::string content_type = form_type()) {
    return app().call("POST", "/api/pages/" + page + "/files", {{"Content-Type", content_type}}, body);
  }
  Reply list(const std::string& page) { return app().get("/api/pages/" + page + "/files"); }
  // A page the server knows.
  std::string synced_page(const std::string& title = "Doc") {
    auto id = new_page(title);
    // The cycle pushes the new page. Because the check is EXPECT rather than ASSERT, a failed
    // cycle is reported but the id is still returned.
    EXPECT_TRUE(run_cycle(true).has_value());
    return id;
  }
  // Cached copies are stored here as one file per attachment, each named by the file id.
  fs::path cache_dir() { return app().dir() / "attachments"; }
  // The file's bytes as the server serves them.
  std::string server_bytes(const std::string& file_id) {
    // Fetches the file straight from the test server with the device token, bypassing the app, so
    // the result is what the server actually stored.
    auto r = TestWorkspaceServer::exchange("GET", ts().url() + "/api/files/" + file_id, std::nullopt,
                                           {"Authorization: Bearer " + device_.token, "User-Agent: brantle-core/0.1.0"});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  // Counts the requests the test server logged for this page's files path.
  std::size_t uploads_logged(const std::string& page) { return logged("/api/pages/" + page + "/files").size(); }
  // A local row with a cached copy, for a page.
  void local_file(const std::string& page, const std::string& id, const std::string& name,
                  const std::string& created_at, const std::string& bytes = "cached") {
    auto p = Uuid::parse(page);
    auto f = Uuid::parse(id);
    ASSERT_TRUE(p && f);
    // Writes the row directly into the local store, with the size taken from `bytes`, and never
    // contacts the server.
    ASSERT_TRUE(store().upsert_file(*p, Json{{"id", id}, {"name", name}, {"mime", "text/plain"},
                                            {"size", bytes.size()}, {"created_at", created_at}}));
    std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // Saves the cached copy under the file id; `saved` must be both present and true.
    auto saved = store().save_attachment(*f, "text/plain", span);
    ASSERT_TRUE(saved && *saved);
  }
  // Returns the ids in the order listed; an element with no id contributes an empty string.
  std::vector<std::string> listed_ids(const Reply& r) {
    std::vector<std::string> out;
    auto j = parse_json(r.body);
    EXPECT_TRUE(j && j->is_array()) << r.body;
    if (j && j->is_array()) {
      for (const auto& e : *j) out.push_back(e.value("id", ""));
    }
    return out;
  }
  // Tells the test server how to answer requests that match this method and path.
  void fault(const std::string& method, const std::string& path, const Json& action) {
    ts().add_fault(Json{{"method", method}, {"path", path}, {"action", action}});
  }
};

TEST_F(Attachments, UploadToASyncedPage) {
  auto page = synced_page();
  // The data contains a line that starts like a delimiter but is not the boundary, and it runs to
  // about 300 KB, so the parser must cut parts only at the real boundary.
  std::string data = "%PDF-1.4\r\n--not a boundary\r\n" + std::string(300'000, 'x');
  changed_signalled(app().state());  // drops what creating the page signalled
  Reply r = upload(page, one_file_form(data));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = parse_json(r.body);
  ASSERT_TRUE(j && j->is_object());
  std::string id = j->value("id", "");
  ASSERT_TRUE(Uuid::parse(id));
  // The reply is compared whole: keys come out in sorted order, and created_at is taken from the
  // reply itself because its value cannot be known beforehand.
  EXPECT_EQ(r.body, Json({{"created_at", j->at("created_at")},
                          {"id", id},
                          {"mime", "application/pdf"},
                          {"name", "a.pdf"},
                          {"size", data.size()},
                          {"url", "/api/files/" + id}})
                        .dump());
  EXPECT_TRUE(j->at("created_at").is_string());
  // The same bytes exist on the server and in the local cache.
  EXPECT_EQ(server_bytes(id), data);
  EXPECT_EQ(read_file(cache_dir() / id), data);
  EXPECT_EQ(uploads_logged(page), 1u);
  EXPECT_EQ(list(page).status, 200);
  EXPECT_EQ(app().call("DELETE", "/api/files/" + id).status, 204);
  // Uploading, listing and deleting must not wake the sync loop.
  EXPECT_FALSE(changed_signalled(app().state()));
}

TEST_F(Attachments, UploadRefusals) {
  auto page = synced_page();
  // An unknown page.
  expect_file_error(upload(Uuid::new_v4().to_string(), one_file_form("x")), 404, "error", "Not found");
  // Not a form: the HTTP layer's plain 400.
  for (std::string type : {"application/json", "multipart/form-data", "text/plain; boundary=x"}) {
    SCOPED_TRACE(type);
    // The body "{}" is never parsed. The cases are a non-multipart type, multipart with no
    // boundary, and a boundary attached to a type that is not multipart.
    Reply r = upload(page, "{}", type);
    EXPECT_EQ(r.status, 400);
    // A plain-text 400 means the HTTP layer refused the request, not the attachment route with its
    // JSON error shape.
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // A page in the trash still takes files.
  sql("UPDATE pages SET trashed=1 WHERE id=?1", {page});
  EXPECT_EQ(upload(page, one_file_form("in the trash")).status, 200);
  // Without a token, or with one the server refuses.
  sql("UPDATE pages SET trashed=0 WHERE id=?1", {page});
  // The server refuses the token with a 401, and the app reports that as 503 signed_out.
  fault("POST", "/api/pages/" + page + "/files", {{"type", "reply"}, {"status", 401}, {"json", {{"error", "no"}}}});
  expect_file_error(upload(page, one_file_form("x")), 503, "signed_out", kSignIn);
  // With no token at all, the refusal comes before any request is sent, which the count below
  // confirms.
  local::delete_credentials(app().state());
  expect_file_error(upload(page, one_file_form("x")), 503, "signed_out", kSignIn);
  EXPECT_EQ(uploads_logged(page), 2u);  // the trashed page's and the refused one
}

TEST_F(Attachments, ReadOnlyPageIsRefusedBeforeTheBodyIsRead) {
  auto page = synced_page();
  // Permission 2 makes the route answer with the read-only refusal below.
  sql("UPDATE pages SET permission=2 WHERE id=?1", {page});
  expect_file_error(upload(page, one_file_form("x")), 403, "error", "You can only read this page");

  // Only the head is sent, announcing 50 MB: the reply comes without it.
  std::string head = "POST /api/pages/" + page + "/files HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(app().port()) + "\r\nCookie: " + app().cookie() +
                     "\r\nContent-Type: " + form_type() + "\r\nContent-Length: 50000000\r\n\r\n";
  // Only the head is sent. If the server waited for the announced 50 MB before answering, this
  // call would not return.
  Reply r = send_raw(app().port(), head);
  expect_file_error(r, 403, "error", "You can only read this page");

  // curl with Expect: 100-continue gets the refusal and sends no file.
  fs::path big = app().dir() / "big.bin";
  write_file(big, std::string(3'000'000, 'b'));
  // curl prints the status and the number of bytes it uploaded. With Expect: 100-continue it holds
  // the file back until the server lets it proceed.
  std::string cmd = "curl -s --noproxy '*' -o /dev/null -w '%{http_code} %{size_upload}' -H 'Expect: 100-continue' "
                    "-H 'Cookie: " + app().cookie() + "' -F 'file=@" + big.string() + "' http://127.0.0.1:" +
                    std::to_string(app().port()) + "/api/pages/" + page + "/files";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char out[128] = {};
  std::size_t n = std::fread(out, 1, sizeof out - 1, p);
  ::pclose(p);
  std::string got(out, n);
  // The reply is 403 and less than 1 MB of the 3 MB file went out, so the refusal arrived before
  // the body was sent.
  EXPECT_EQ(got.substr(0, 4), "403 ") << got;
  EXPECT_LT(std::stoll(got.substr(4)), 1'000'000) << got;
  // No read-only attempt reached the server.
  EXPECT_EQ(uploads_logged(page), 0u);
}

TEST_F(Attachments, PageUnknownToTheServerIsPushedThenSentAgain) {
  // A first page is synced. The second exists only locally, and its page.create change is still
  // pending.
  synced_page("first");
  auto page = new_page("Not pushed yet");
  auto change = change_id("page.create", page);
  ASSERT_FALSE(change.empty());
  // Records where the log stands, so only the requests this upload caused are inspected.
  auto before = ts().log().size();
  Reply r = upload(page, one_file_form("late"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Two uploads reach the server: the first is answered 404, and the second is sent after the
  // push.
  EXPECT_EQ(uploads_logged(page), 2u);
  std::vector<std::string> targets;
  auto log = ts().log();
  // The order is: the upload, then the start of a sync cycle at bootstrap, then the cycle's other
  // requests, and finally the upload again.
  for (std::size_t i = before; i < log.size(); ++i) targets.push_back(log[i].value("target", ""));
  ASSERT_GE(targets.size(), 4u);
  EXPECT_EQ(targets.front(), "/api/pages/" + page + "/files");
  EXPECT_EQ(targets[1], "/api/sync/v1/bootstrap");
  EXPECT_EQ(targets.back(), "/api/pages/" + page + "/files");
  auto sent = pushes();
  ASSERT_FALSE(sent.empty());
  // The last push carried the pending page.create change.
  EXPECT_NE(std::find(sent.back().begin(), sent.back().end(), change), sent.back().end());
}

TEST_F(Attachments, FailedCycleAfterA404AnswersTheCyclesError) {
  synced_page("first");
  auto page = new_page("Not pushed yet");
  // The push fails, so the retry never happens. The upload answers with the cycle's status and
  // message, not with the 404.
  fault("POST", "/api/sync/v1/push", {{"type", "reply"}, {"status", 500}, {"json", {{"error", "boom"}}}});
  expect_file_error(upload(page, one_file_form("late")), 500, "error", "boom");
  EXPECT_EQ(uploads_logged(page), 1u);
  // Nothing was cached for the failed upload.
  EXPECT_TRUE(folder_names(cache_dir()).empty());
}

TEST_F(Attachments, FormsTable) {
  auto page = synced_page();
  const std::string b = "--" + std::string(kBoundary);
  // A non-file field, used to build a form that has no file part.
  const std::string other = form_part("Content-Disposition: form-data; name=\"title\"", "t");
  // `message` is checked only for refusals; `name`, `mime` and `data` are checked only for
  // successes.
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string message;        // for a refusal
    std::string name, mime, data;  // for a success
  };
  // The table shows: with two file parts the later one is taken; a missing filename falls back to
  // the field name "file"; a missing Content-Type becomes application/octet-stream; and a
  // truncated file part gives the could-not-be-read message.
  std::vector<Case> cases = {
      {"two file parts", file_part("one", "1.txt", "text/plain") + file_part("two", "2.txt", "text/plain") +
                             form_end(),
       200, "", "2.txt", "text/plain", "two"},
      {"no filename", form_part("Content-Disposition: form-data; name=\"file\"\r\nContent-Type: text/plain", "n") +
                          form_end(),
       200, "", "file", "text/plain", "n"},
      {"no content type", form_part("Content-Disposition: form-data; name=\"file\"; filename=\"t.bin\"", "t") +
                              form_end(),
       200, "", "t.bin", "application/octet-stream", "t"},
      {"only other parts", other + form_end(), 400, "The file field is missing", "", "", ""},
      {"no boundary line", "hello", 400, "Invalid multipart form", "", "", ""},
      {"body ends inside the file part",
       b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\nabc", 400,
       "The file could not be read (too large?)", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = upload(page, c.body);
    if (c.status != 200) {
      expect_file_error(r, c.status, "error", c.message);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = parse_json(r.body);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->value("name", ""), c.name);
    EXPECT_EQ(j->value("mime", ""), c.mime);
    EXPECT_EQ(server_bytes(j->value("id", "")), c.data);
  }
  // Only the three successes reach the server; the refused forms are never sent on.
  EXPECT_EQ(uploads_logged(page), 3u);
}

TEST_F(Attachments, BodyLimitIsCountedWhileStreaming) {
  auto page = synced_page();
  // 100 MiB, that is 100 × 1024 × 1024 = 104,857,600 bytes, the same as the limit PromisingBody
  // reports.
  constexpr std::size_t kLimit = 104'857'600;
  const std::string head = "--" + std::string(kBoundary) +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n" + form_end();
  // Exactly the limit in all (a large field, then a small file): accepted.
  const std::string filler_head = "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"filler\"\r\n\r\n";
  const std::string small = head + "ok" + tail;
  // Total size is filler_head + (kLimit − filler_head − 2 − small) + 2 + small, which is exactly
  // kLimit. The large field takes almost all of it, and the file holds just "ok".
  std::string body = filler_head + std::string(kLimit - filler_head.size() - 2 - small.size(), 'f') + "\r\n" + small;
  ASSERT_EQ(body.size(), kLimit);
  Reply ok = upload(page, body);
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The size reported is only the file's two bytes, not the size of the whole body.
  EXPECT_EQ(parse_json(ok.body)->value("size", 0u), 2u);
  // One byte more, reached inside the file part.
  body = head + std::string(kLimit - head.size() + 1, 'z') + tail;
  expect_file_error(upload(page, body), 400, "error", "The file could not be read (too large?)");
  // One byte more, reached in a part after the file.
  const std::string note_head = "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n";
  std::string file = head + std::string(1000, 'z') + "\r\n";
  // The 1000-byte file part ends normally. The note then fills the count to kLimit + 1, so the
  // limit is crossed after the file, and the reply is the invalid-form message instead.
  body = file + note_head + std::string(kLimit + 1 - file.size() - note_head.size(), 'n') + "\r\n" + form_end();
  expect_file_error(upload(page, body), 400, "error", "Invalid multipart form");
  // Only the upload of exactly the limit reached the server and the cache.
  EXPECT_EQ(uploads_logged(page), 1u);
  EXPECT_EQ(folder_names(cache_dir()).size(), 1u);
}

TEST_F(Attachments, HostileFileNameReachesNoHeaderAndNoPath) {
  auto page = synced_page();
  // A quote (escaped), then a lone CR and an escaped LF: ../../x"<CR><LF>X: y
  std::string part = "--" + std::string(kBoundary) +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../../x\\\"\r\\\nX: y\"\r\n"
                     "Content-Type: text/plain\r\n\r\nevil\r\n";
  Reply r = upload(page, part + form_end());
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = parse_json(r.body)->value("id", "");
  // The cache holds only the file named by its id, so the name is never used as a path.
  EXPECT_EQ(folder_names(cache_dir()), std::vector<std::string>{id});
  EXPECT_FALSE(fs::exists(app().dir() / "x"));
  // Nothing named x was written in the app's directory or in the one above it.
  EXPECT_FALSE(fs::exists(app().dir().parent_path() / "x"));
  auto server_state = ts().state();
  for (const auto& f : server_state.at("files")) {
    std::string name = f.value("name", "");
    // No name stored on the server contains a quote, CR or LF.
    EXPECT_EQ(name.find_first_of("\"\r\n"), std::string::npos) << name;
  }
  // The server checks the framing of every upload: no violation was recorded (TearDown).
}

TEST_F(Attachments, ListRefreshFromTheServer) {
  auto page = synced_page();
  const std::string a = Uuid::new_v4().to_string(), b = Uuid::new_v4().to_string(), c = Uuid::new_v4().to_string();
  // Locally there are a (under an old name) and c. The server has a (renamed) and b.
  local_file(page, a, "old a", "2026-01-01T00:00:00Z");
  local_file(page, c, "c", "2026-01-02T00:00:00Z");
  ts().seed_file({{"id", a}, {"page_id", page}, {"name", "a"}, {"mime", "text/plain"}, {"created_at", "2026-03-01T00:00:00Z"}});
  ts().seed_file({{"id", b}, {"page_id", page}, {"name", "b"}, {"mime", "text/plain"}, {"created_at", "2026-03-02T00:00:00Z"}});
  Reply r = list(page);
  ASSERT_EQ(r.status, 200) << r.body;
  // The server's list wins. It is ordered newest first, so b comes before a, and a takes the
  // server's name.
  EXPECT_EQ(listed_ids(r), (std::vector<std::string>{b, a}));
  EXPECT_EQ(parse_json(r.body)->at(1).value("name", ""), "a");
  // c's row and copy are dropped. a keeps its copy. b has no copy because it was never fetched.
  EXPECT_EQ(folder_names(cache_dir()), std::vector<std::string>{a});  // C's copy is gone, A's kept
  EXPECT_EQ(count("SELECT count(*) FROM files"), 2);
}

TEST_F(Attachments, ListOrderAndElementsWithoutAnId) {
  auto page = synced_page();
  const std::string x = Uuid::new_v4().to_string(), y = Uuid::new_v4().to_string(), z = Uuid::new_v4().to_string(),
                    kept = Uuid::new_v4().to_string();
  local_file(page, kept, "local", "2026-01-01T00:00:00Z");
  // The reply is out of order. x and y share a timestamp and are expected in name order, a before
  // b. z has an empty created_at. The last three elements have no id, an id that is not a uuid, or
  // an id that only resembles the kept row's id.
  Json reply = Json::array({
      Json{{"id", y}, {"name", "b"}, {"mime", "text/plain"}, {"size", 1}, {"created_at", "2026-02-01T00:00:00Z"}},
      Json{{"id", z}, {"name", "undated"}, {"mime", "text/plain"}, {"size", 1}, {"created_at", ""}},
      Json{{"id", x}, {"name", "a"}, {"mime", "text/plain"}, {"size", 1}, {"created_at", "2026-02-01T00:00:00Z"}},
      Json{{"name", "no id"}, {"created_at", "2026-05-01T00:00:00Z"}},
      Json{{"id", "local"}, {"name", "not a uuid"}},
      Json{{"id", kept + "x"}, {"name", "not the kept one"}},
  });
  fault("GET", "/api/pages/" + page + "/files", {{"type", "reply"}, {"status", 200}, {"json", reply}});
  Reply r = list(page);
  ASSERT_EQ(r.status, 200) << r.body;
  // Elements without a usable id are dropped, and the undated file comes last.
  EXPECT_EQ(listed_ids(r), (std::vector<std::string>{x, y, z}));
  // An empty created_at is listed as null.
  EXPECT_EQ(parse_json(r.body)->at(2).at("created_at"), nullptr);
  // The kept local row is not in the server's answer, so its cached copy is removed.
  EXPECT_TRUE(folder_names(cache_dir()).empty());
}

TEST_F(Attachments, ListKeepsTheLocalRowsWhenTheServerCannotBeUsed) {
  auto page = synced_page();
  const std::string a = Uuid::new_v4().to_string(), b = Uuid::new_v4().to_string();
  local_file(page, a, "a", "2026-01-02T00:00:00Z");
  local_file(page, b, "b", "2026-01-01T00:00:00Z");
  // At 300 ms, the 1500 ms delay below counts as too slow to wait for.
  local::files_testing::set_list_refresh_limit(std::chrono::milliseconds(300));
  std::vector<std::pair<const char*, Json>> faults = {
      {"an object", {{"type", "reply"}, {"status", 200}, {"json", Json::object()}}},
      {"an HTML page", {{"type", "raw"}, {"status", 200}, {"content_type", "text/html"},
                        {"body", "<html><body>Sign in to the hotel wifi</body></html>"}}},
      {"an error", {{"type", "reply"}, {"status", 500}, {"json", {{"error", "boom"}}}}},
      {"a dropped connection", {{"type", "close"}}},
      {"slower than the limit", {{"type", "delay"}, {"ms", 1500}}},
  };
  // For each unusable answer, the local rows are listed as stored, newest first, and both cached
  // copies are kept.
  for (const auto& [what, action] : faults) {
    SCOPED_TRACE(what);
    fault("GET", "/api/pages/" + page + "/files", action);
    Reply r = list(page);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(listed_ids(r), (std::vector<std::string>{a, b}));
    // folder_names sorts its result, so the expected list is ordered with min and max.
    EXPECT_EQ(folder_names(cache_dir()), (std::vector<std::string>{std::min(a, b), std::max(a, b)}));
  }
  // Let the slow answer finish before the next test resets the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
}

TEST_F(Attachments, ListWithTheServerStopped) {
  // Uses a separate server and app so that stopping this server leaves the fixture's server
  // untouched.
  TestWorkspaceServer own;
  auto account = own.add_account("bob@example.com", "pw", "Bob");
  TestServer local_app;
  local_app.connect_to(own, account);
  auto page = Uuid::new_v4();
  auto made = local_app.call("POST", "/api/pages", {{"Content-Type", "application/json"}}, R"({"title":"P"})");
  ASSERT_EQ(made.status, 201);
  std::string id = parse_json(made.body)->value("id", "");
  auto pid = Uuid::parse(id);
  ASSERT_TRUE(pid);
  auto& s = *local_app.state().store;
  // The uuid named `page` serves as the file's id. The row has no mime or size.
  ASSERT_TRUE(s.upsert_file(*pid, Json{{"id", page.to_string()}, {"name", "kept"}, {"created_at", "2026-01-01"}}));
  own.stop();
  // Even with the server stopped, the list answers from the local row.
  Reply r = local_app.get("/api/pages/" + id + "/files");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(listed_ids(r), std::vector<std::string>{page.to_string()});
}

TEST_F(Attachments, Delete) {
  auto page = synced_page();
  // The server deletes it (204), or has it no more (404): gone here too.
  for (bool on_server : {true, false}) {
    SCOPED_TRACE(on_server);
    std::string id = parse_json(upload(page, one_file_form("bytes")).body)->value("id", "");
    if (!on_server) {
      // The server is made to answer the delete with 404, as if it no longer had the file.
      fault("DELETE", "/api/files/" + id, {{"type", "reply"}, {"status", 404}, {"json", {{"error", "Not found"}}}});
    }
    Reply r = app().call("DELETE", "/api/files/" + id);
    // Either way the reply is 204 with an empty body, and both the row and the copy are removed.
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE id=?1", {id}), 0);
    EXPECT_FALSE(fs::exists(cache_dir() / id));
  }
  // A failure there keeps the row and the copy.
  std::string id = parse_json(upload(page, one_file_form("kept")).body)->value("id", "");
  fault("DELETE", "/api/files/" + id, {{"type", "reply"}, {"status", 500}, {"json", {{"error", "boom"}}}});
  // The server's 500 is passed on with its message, and the local row and copy are kept.
  expect_file_error(app().call("DELETE", "/api/files/" + id), 500, "error", "boom");
  EXPECT_EQ(count("SELECT count(*) FROM files WHERE id=?1", {id}), 1);
  EXPECT_EQ(read_file(cache_dir() / id), "kept");
  // Without a token.
  local::delete_credentials(app().state());
  // Without a token, the refusal comes before any request.
  expect_file_error(app().call("DELETE", "/api/files/" + id), 503, "signed_out", kSignIn);
}

// A workspace without a server: local rows only, no upload, no delete.
TEST(AttachmentsStandalone, NoServerIsContacted) {
  // This TestServer is never connected, so no server is involved.
  TestServer app;
  auto made = app.call("POST", "/api/pages", {{"Content-Type", "application/json"}}, R"({"title":"P"})");
  ASSERT_EQ(made.status, 201);
  std::string page = parse_json(made.body)->value("id", "");
  auto f = Uuid::new_v4();
  // The row has an empty created_at, which the list below reports as null.
  ASSERT_TRUE(app.state().store->upsert_file(*Uuid::parse(page), Json{{"id", f.to_string()},
                                                                       {"name", "n.txt"},
                                                                       {"mime", "text/plain"},
                                                                       {"size", 3},
                                                                       {"created_at", ""}}));
  changed_signalled(app.state());  // drops what creating the page signalled
  Reply r = app.get("/api/pages/" + page + "/files");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Json::array({Json{{"created_at", nullptr},
                                      {"id", f.to_string()},
                                      {"mime", "text/plain"},
                                      {"name", "n.txt"},
                                      {"size", 3},
                                      {"url", "/api/files/" + f.to_string()}}})
                        .dump());
  expect_file_error(app.get("/api/pages/" + Uuid::new_v4().to_string() + "/files"), 404, "error", "Not found");
  // Uploading is refused with 409 needs_server.
  expect_file_error(
      app.call("POST", "/api/pages/" + page + "/files", {{"Content-Type", form_type()}}, one_file_form("x")), 409,
      "needs_server",
      "Files are kept on a Brantle server. Connect this workspace to one under More → Sync and server to attach "
      "files.");
  // Deleting an unknown id answers not_found, using the same message as for a file that is gone.
  expect_file_error(app.call("DELETE", "/api/files/" + Uuid::new_v4().to_string()), 404, "not_found", kGone);
  EXPECT_FALSE(changed_signalled(app.state()));
}

// A body that declares far more than it sends: the form is read from the
// pieces as they come, and the file's buffer holds what arrived, not what
// was promised.
class PromisingBody final : public local::BodyReader {
 public:
  // The declared length and the pieces are fixed at construction.
  PromisingBody(std::uint64_t declared, std::vector<std::string> pieces)
      : declared_(declared), pieces_(std::move(pieces)) {}
  // Hands out each piece once and then returns End on every later call.
  boost::asio::awaitable<local::BodyChunk> read() override {
    if (next_ == pieces_.size()) co_return local::BodyChunk{local::BodyChunk::Kind::End, {}};
    co_return local::BodyChunk{local::BodyChunk::Kind::Data, pieces_[next_++]};
  }
  // Reports the promised length no matter how few bytes the pieces hold.
  std::optional<std::uint64_t> declared_length() const override { return declared_; }
  // 100 MiB, the same limit the body-limit test counts against.
  std::uint64_t limit() const override { return 100ull << 20; }

 private:
  std::uint64_t declared_;
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

TEST(UploadForm, TheFileBufferGrowsWithTheBytesNotWithTheDeclaredLength) {
  const std::string data(3000, 'd');
  const std::string form = one_file_form(data, "notes.txt", "text/plain");
  std::vector<std::string> pieces;
  // The form is cut into 700-byte pieces, so a delimiter or a header line can fall across two
  // pieces.
  for (std::size_t at = 0; at < form.size(); at += 700) pieces.push_back(form.substr(at, 700));
  // The body promises 100 MiB while sending only a few KB.
  PromisingBody body(100ull << 20, pieces);
  boost::asio::io_context io;
  // The coroutine runs on `io`; run() returns once it finishes, and after that the future holds
  // the result.
  auto read = boost::asio::co_spawn(io, local::read_upload_form(body, std::string(kBoundary)),
                                    boost::asio::use_future);
  io.run();
  auto file = read.get();
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->bytes, data);
  EXPECT_EQ(file->file_name, "notes.txt");
  // A capacity under 1 MiB shows the buffer was not reserved from the declared length.
  EXPECT_LT(file->bytes.capacity(), std::size_t{1} << 20) << "reserved for the declared 100 MiB";
}

}  // namespace
}  // namespace brantle::testing

#endif
