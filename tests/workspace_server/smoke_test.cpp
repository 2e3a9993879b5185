// The C++ fixture of the test workspace server: a push and a pull through
// plain libcurl, the log and the state, TLS, and the failure a recorded
// violation causes when the fixture goes away.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "support/temp_dir.h"
#include "support/test_workspace_server.h"

namespace brantle::testing {
namespace {

// A fixed page id, so the pushed change and the pulled one name the same page.
const char* kPage = "4b0d2c7e-1f3a-4c55-9d0e-6a7b8c9d0e1f";

std::vector<std::string> client_headers(const std::string& token) {
  // These are the headers the real client sends. provoke_violation shows that another User-Agent
  // is recorded as a violation.
  return {"User-Agent: brantle-core/0.1.0", "Authorization: Bearer " + token, "Content-Type: application/json"};
}

TEST(TestWorkspaceServer, PushAndPullThroughLibcurl) {
  TestWorkspaceServer server;
  ASSERT_TRUE(server.running());
  auto account = server.add_account("ada@example.test", "pw", "Ada");
  auto device = server.add_device(account.user_id);
  // A device of a fresh account gives the bearer token that every request below uses.
  ASSERT_FALSE(device.token.empty());

  // nlohmann writes compact JSON with keys in byte order, as the client does.
  nlohmann::json change{{"clocks", {{"icon", ""}, {"parent_id", ""}, {"title", ""}}},
                        {"icon", "📄"},
                        {"id", "0d9c6b1e-2a3f-4e5d-8c7b-6a5f4e3d2c1b"},
                        {"op", "page.create"},
                        {"page_id", kPage},
                        {"parent_id", nullptr},
                        {"title", "From C++"},
                        {"visibility", "private"}};
  auto pushed = TestWorkspaceServer::exchange("POST", server.url() + "/api/sync/v1/push",
                                              nlohmann::json{{"changes", {change}}}.dump(),
                                              client_headers(device.token));
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  auto results = nlohmann::json::parse(pushed.body)["results"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "applied");
  EXPECT_EQ(results[0]["epoch"].get<std::string>().size(), 36u);

  // An empty cursor pulls from the start. The one change comes back with the epoch the push
  // returned, no more pages, and a 52-character server clock.
  auto pulled = TestWorkspaceServer::exchange("GET", server.url() + "/api/sync/v1/pull?limit=500&cursor=",
                                              std::nullopt, client_headers(device.token));
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  auto page = nlohmann::json::parse(pulled.body);
  ASSERT_EQ(page["changes"].size(), 1u);
  EXPECT_EQ(page["changes"][0]["data"]["title"], "From C++");
  EXPECT_EQ(page["changes"][0]["data"]["document_epoch"], results[0]["epoch"]);
  EXPECT_EQ(page["has_more"], false);
  EXPECT_EQ(page["server_hlc"].get<std::string>().size(), 52u);

  auto log = server.log();
  // The log holds both requests in the order they were made.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[1]["target"], "/api/sync/v1/pull?limit=500&cursor=");
  EXPECT_EQ(log[1]["status"], 200);

  auto state = server.state();
  ASSERT_EQ(state["items"].size(), 1u);
  EXPECT_EQ(state["items"][0]["fields"]["title"]["value"], "From C++");
  // The state must also hold no violations, since any left would fail the test when the fixture
  // goes away.
  EXPECT_TRUE(state["violations"].empty());
}

TEST(TestWorkspaceServer, ControlCallsSeedAndEdit) {
  TestWorkspaceServer server;
  auto account = server.add_account("bob@example.test", "pw", "Bob");
  auto device = server.add_device(account.user_id);
  auto page = server.seed_page({{"title", "Seeded"}, {"owner", account.user_id}, {"document", "AAA="}});
  std::string id = page["id"];
  // The control calls change server state directly: a field edit returns a 52-character clock, and
  // a restore gives the page a new epoch.
  auto hlc = server.edit_field(id, "title", "Renamed");
  EXPECT_EQ(hlc.size(), 52u);
  auto restored = server.restore_document(id, "AAA=");
  EXPECT_NE(restored["epoch"], page["epoch"]);
  EXPECT_EQ(server.set_permission(id, account.user_id, 3), 2);
  server.set_favorites(nlohmann::json::array({{{"page_id", id}}}));

  auto favorites = TestWorkspaceServer::exchange("GET", server.url() + "/api/favorites", std::nullopt,
                                                 client_headers(device.token));
  EXPECT_EQ(nlohmann::json::parse(favorites.body)[0]["page_id"], id);
  // Once the token is revoked, the same device is refused with 401. reset then clears every item.
  server.revoke_token(device.token);
  auto refused = TestWorkspaceServer::exchange("GET", server.url() + "/api/sync/v1/bootstrap", std::nullopt,
                                               client_headers(device.token));
  EXPECT_EQ(refused.status, 401);
  server.reset();
  EXPECT_TRUE(server.state()["items"].empty());
}

TEST(TestWorkspaceServer, ServesTlsWithTheTestCa) {
  TempDir dir;
  std::string command = std::string(BRANTLE_SOURCE_DIR "/tests/interop/workspace_server/make-test-ca ") + dir.path().string();
  // The script must succeed and leave server.pem, server-key.pem, ca.pem and second-ca.pem in the
  // folder, as used below.
  ASSERT_EQ(std::system(command.c_str()), 0);
  TestWorkspaceServer server({(dir / "server.pem").string(), (dir / "server-key.pem").string()});
  ASSERT_EQ(server.https_url().rfind("https://localhost:", 0), 0u) << server.https_url();
  auto device = server.add_device(server.add_account("c@example.test", "pw", "C").user_id);
  auto ok = TestWorkspaceServer::exchange("GET", server.https_url() + "/api/sync/v1/bootstrap", std::nullopt,
                                          client_headers(device.token), (dir / "ca.pem").string());
  EXPECT_EQ(ok.status, 200);
  // Trusting a different CA gets no HTTP status at all, status 0, so this request never reaches
  // the server's handlers.
  auto untrusted = TestWorkspaceServer::exchange("GET", server.https_url() + "/api/sync/v1/bootstrap", std::nullopt,
                                                 client_headers(device.token), (dir / "second-ca.pem").string());
  EXPECT_EQ(untrusted.status, 0);
}

// A request with another User-Agent is a violation; the fixture fails the test at its end.
void provoke_violation() {
  // The server is destroyed when this function returns, and that is when the recorded violation is
  // reported as a failure.
  TestWorkspaceServer server;
  TestWorkspaceServer::exchange("GET", server.url() + "/api/notifications", std::nullopt,
                                {"User-Agent: not-the-client"});
}

TEST(TestWorkspaceServer, FailsTheTestWhenAViolationWasRecorded) {
  // The expected non-fatal failure must mention recorded protocol violations; catching it here
  // keeps this test itself from failing.
  EXPECT_NONFATAL_FAILURE(provoke_violation(), "recorded protocol violations");
}

TEST(TestWorkspaceServer, ExpectedViolationsTakenByTheTestDoNotFailIt) {
  TestWorkspaceServer server;
  TestWorkspaceServer::exchange("GET", server.url() + "/api/notifications", std::nullopt, {"User-Agent: x"});
  // Taking the violations removes them, so the fixture finds none left at its end. The one
  // recorded is under the "user-agent" rule.
  auto taken = server.take_violations();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]["rule"], "user-agent");
}

}  // namespace
}  // namespace brantle::testing
