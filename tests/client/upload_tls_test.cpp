// The attachment upload, TLS verification through the test trust anchor,
// and cancelling a request at a deadline.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <cstdlib>
#include <regex>

#include "apps/desktop/local/http/async_sync.h"
#include "brantle-core/client/http_engine.h"
#include "brantle-core/store/store.h"
#include "client/client_support.h"
#include "local/support.h"

namespace brantle {
namespace {

using testing::log_headers;
using testing::log_of;
using testing::run_on;
using testing::TestWorkspaceServer;
using testing::TempDir;

// Views the string's bytes as uint8_t without copying. The span is valid only while the string
// lives.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each test gets a server with an account, a device and a seeded page, a store in a temporary
// directory, and a client carrying the device token. upload() runs upload_file against that page.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = server_.add_account("ann@example.com", "pw", "Ann");
    device_ = server_.add_device(account_.user_id);
    page_ = *Uuid::parse(server_.seed_page({{"owner", account_.user_id}, {"title", "P"}})["id"].get<std::string>());
    auto opened = open_store(dir_ / "workspace.db");
    ASSERT_TRUE(opened);
    store_ = *opened;
    auto c = ServerClient::create(server_.url());
    ASSERT_TRUE(c);
    client_ = *c;
    client_->token = device_.token;
  }
  CoreResult<FileRow> upload(std::string name, std::string type, const std::string& bytes) {
    return run_on(runtime_, upload_file(*client_, store_, page_, std::move(name), std::move(type), as_bytes(bytes)));
  }

  // Members are initialised in declaration order, so tmp_ must come before dir_, which reads
  // tmp_.path(). The runtime, declared first, is destroyed last.
  local::Runtime runtime_{2};
  TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  TestWorkspaceServer server_;
  testing::WorkspaceAccount account_;
  testing::WorkspaceDevice device_;
  Uuid page_;
  std::shared_ptr<Store> store_;
  std::optional<ServerClient> client_;
};

TEST_F(UploadTest, CleanedNameDefaultTypeAndBytesRoundTrip) {
  std::string bytes;
  // 7 shares no factor with 256, so i * 7 cycles through every byte value, NUL and newline
  // included. The 70000 bytes are therefore binary content larger than 64 KiB.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7));
  // The quote and backslash become _, and the newline is dropped, giving a_b_cd.bin. An empty type
  // becomes application/octet-stream.
  auto row = upload("a\"b\\c\nd.bin", "", bytes);
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->name, "a_b_cd.bin");
  EXPECT_EQ(row->mime, "application/octet-stream");
  EXPECT_EQ(row->page_id, page_);
  EXPECT_EQ(row->size, bytes.size());
  ASSERT_TRUE(row->local_path);
  EXPECT_EQ(testing::read_file(*row->local_path), bytes);

  auto sent = log_of(server_, "/api/pages/" + page_.to_string() + "/files");
  ASSERT_EQ(sent.size(), 1u);
  auto type = log_headers(sent[0], "content-type");
  ASSERT_EQ(type.size(), 1u);
  // The boundary is brantle- followed by 32 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(type[0], std::regex("multipart/form-data; boundary=brantle-[0-9a-f]{32}"))) << type[0];
  EXPECT_EQ(log_headers(sent[0], "authorization"), std::vector<std::string>{"Bearer " + device_.token});
  // The server's own copy has the same bytes.
  auto download = run_on(runtime_, send_request(*client_, "GET", "/api/files/" + row->id.to_string(), device_.token,
                                                std::nullopt));
  ASSERT_TRUE(download);
  EXPECT_EQ(download->body, bytes);
}

TEST_F(UploadTest, ServerMimeIsCached) {
  auto row = upload("pic.png", "image/png", "\x89PNG");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->mime, "image/png");
  ASSERT_TRUE(row->local_path);
  EXPECT_TRUE(std::filesystem::exists(*row->local_path));
}

// A reply without an id fails with a message. Neither a store row nor the attachments folder is
// created.
TEST_F(UploadTest, ReplyWithoutIdRecordsNothing) {
  server_.add_fault({{"path", "/api/pages/" + page_.to_string() + "/files"},
                     {"action", {{"type", "reply"}, {"status", 200}, {"json", {{"name", "x"}}}}}});
  auto row = upload("x.txt", "text/plain", "hello");
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().text(), "the server did not name the uploaded file");
  EXPECT_TRUE(store_->list_page_files(page_)->empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "attachments"));
}

TEST_F(UploadTest, CacheFailureStillSucceeds) {
  // The server holds the file; failing here would make the user upload a duplicate.
  testing::write_file(dir_ / "attachments", "not a folder");
  auto row = upload("x.txt", "text/plain", "hello");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->name, "x.txt");
  EXPECT_FALSE(row->local_path);
  EXPECT_EQ(store_->list_page_files(page_)->size(), 1u);
}

// A 403 comes back as the server's answer with its error text, and no row is stored.
TEST_F(UploadTest, RefusedUploadIsServerAnswered) {
  server_.add_fault({{"path", "/api/pages/" + page_.to_string() + "/files"},
                     {"action", {{"type", "reply"}, {"status", 403}, {"json", {{"error", "You can only read this page"}}}}}});
  auto row = upload("x.txt", "text/plain", "hello");
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().text(), "server answered 403: You can only read this page");
  EXPECT_TRUE(store_->list_page_files(page_)->empty());
}

// ---------------------------------------------------------------- TLS

std::filesystem::path make_ca(const std::filesystem::path& dir) {
  // Runs make-test-ca with the directory as its argument and discards the output. The single
  // quotes keep paths containing spaces intact, and exit status 0 is expected. The directory is
  // returned so the certificate files can be found inside it.
  std::string cmd = std::string("'") + BRANTLE_SOURCE_DIR + "/tests/interop/workspace_server/make-test-ca' '" +
                    dir.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return dir;
}

// Sets the test trust anchor for this object's lifetime and resets it to empty on destruction, so
// later tests verify without it.
struct TrustAnchor {
  explicit TrustAnchor(const std::filesystem::path& ca) { client::set_test_trust_anchor(ca.string()); }
  ~TrustAnchor() { client::set_test_trust_anchor(""); }
};

// Without the anchor, the https call fails as Network. With it, the call succeeds and the log
// marks it as tls. The other-host and foreign certificates fail even with the anchor, and no
// /api/favorites request is logged for them.
TEST(ServerClientTls, VerifiedAgainstTheTestCaOnly) {
  TempDir tmp;
  auto ca = make_ca(tmp.path());
  local::Runtime runtime(2);
  auto favorites = [&](TestWorkspaceServer& server) {
    auto account = server.add_account("ann@example.com", "pw", "Ann");
    auto c = ServerClient::create(server.https_url());
    EXPECT_TRUE(c);
    c->token = server.add_device(account.user_id).token;
    return run_on(runtime, server_call(*c, "GET", "/api/favorites"));
  };

  TestWorkspaceServer good(TestWorkspaceServer::Options{(ca / "server.pem").string(), (ca / "server-key.pem").string()});
  ASSERT_FALSE(good.https_url().empty());
  {
    auto without = favorites(good);
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().kind, CoreErrorKind::Network) << without.error().text();
  }
  TrustAnchor anchor(ca / "ca.pem");
  auto ok = favorites(good);
  ASSERT_TRUE(ok) << ok.error().text();
  auto entries = good.log();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back()["tls"], true);

  for (const char* cert : {"other-host", "foreign"}) {
    SCOPED_TRACE(cert);
    TestWorkspaceServer bad(TestWorkspaceServer::Options{(ca / (std::string(cert) + ".pem")).string(),
                             (ca / (std::string(cert) + "-key.pem")).string()});
    auto r = favorites(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreErrorKind::Network) << r.error().text();
    EXPECT_TRUE(log_of(bad, "/api/favorites").empty());
  }
}

// ---------------------------------------------------------------- deadline

TEST(ServerClientDeadline, SlowCallIsCancelledAndRemoved) {
  // A 3000 ms delay against a 200 ms deadline makes with_timeout fail. Afterwards the engine has
  // no active request, so the cancelled call was removed.
  TestWorkspaceServer server;
  auto account = server.add_account("ann@example.com", "pw", "Ann");
  auto c = ServerClient::create(server.url());
  ASSERT_TRUE(c);
  c->token = server.add_device(account.user_id).token;
  server.add_fault({{"path", "/api/favorites"}, {"action", {{"type", "delay"}, {"ms", 3000}}}});
  local::Runtime runtime(2);
  auto raced = run_on(runtime, local::with_timeout(server_call(*c, "GET", "/api/favorites"),
                                                   std::chrono::milliseconds(200)));
  EXPECT_FALSE(raced);
  EXPECT_EQ(c->engine()->active(), 0u);
  // A quick call still completes within its deadline.
  server.clear_faults();
  auto quick = run_on(runtime, local::with_timeout(server_call(*c, "GET", "/api/favorites"), std::chrono::seconds(30)));
  ASSERT_TRUE(quick);
  // with_timeout wraps the call's own result, so this checks that the inner call succeeded as well
  // as the deadline.
  EXPECT_TRUE(quick->has_value());
}

}  // namespace
}  // namespace brantle
