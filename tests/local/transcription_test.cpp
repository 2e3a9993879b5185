// The transcription settings routes and the speech-model downloads, against
// the in-process server and a real HTTPS file server on loopback.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/local/transcription/model_download.h"
#include "apps/desktop/local/transcription/models.h"
#include "brantle-core/client/server_client.h"
#include "local/fake_shell.h"
#include "local/model_files.h"
#include "local/support.h"

namespace brantle::local {
namespace {

namespace fs = std::filesystem;
using testing::FakeShellBridge;
using testing::HttpsFiles;
using testing::Reply;
using testing::TempDir;
using testing::TestCa;
using testing::TestServer;

constexpr const char* kOverview = "/api/desktop/transcription";
// Content type sent with PATCH bodies.
const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

std::string download_target(const std::string& id) { return "/api/desktop/transcription/models/" + id + "/download"; }
std::string cancel_target(const std::string& id) { return "/api/desktop/transcription/models/" + id + "/cancel"; }
std::string model_target(const std::string& id) { return "/api/desktop/transcription/models/" + id; }

// Polls every 20 ms and checks once more after the deadline, so a condition met at the last moment
// still counts.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(40)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

Json parse(const Reply& r) { return Json::parse(r.body, nullptr, false); }

// Finds a model row by id in an overview. Absent rows give null, so comparisons on it fail instead
// of throwing.
Json model_of(const Json& overview, const std::string& id) {
  for (const auto& m : overview["models"]) {
    if (m["id"] == id) return m;
  }
  return nullptr;
}

// ---------------------------------------------------------------- without downloads

class TranscriptionRoutes : public ::testing::Test {
 protected:
  TestServer server;
  Json overview() { return parse(server.get(kOverview)); }
  // A fake install: an empty file resized to the catalog size, which the overview counts as
  // installed.
  void install(const std::string& id) {
    auto entry = *find_model(id);
    auto p = model_path(server.dir(), entry);
    fs::create_directories(p.parent_path());
    // Creating and closing the stream leaves an empty file for resize_file to extend with zeros.
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, entry.size_bytes);
  }
};

// The whole body is compared to a dump, so key order (sorted) and the absence of any other field
// matter. Only large-v3-turbo-q5_0 is marked recommended.
TEST_F(TranscriptionRoutes, FreshDataFolderAnswersExactly) {
  Reply r = server.get(kOverview);
  ASSERT_EQ(r.status, 200);
  Json models = Json::array();
  for (const auto& m : model_catalog().models) {
    models.push_back(Json{{"about", m.about},
                          {"error", nullptr},
                          {"id", m.id},
                          {"installed", false},
                          {"name", m.name},
                          {"received_bytes", nullptr},
                          {"recommended", m.id == "large-v3-turbo-q5_0"},
                          {"size_bytes", m.size_bytes}});
  }
  Json want{{"active_model", nullptr}, {"auto", false},   {"available", true},
            {"language", "auto"},      {"model", nullptr}, {"models", models}};
  EXPECT_EQ(r.body, want.dump());
  // Neither the file name, the digest nor a path leaks into the reply.
  EXPECT_EQ(r.body.find("ggml"), std::string::npos);
  EXPECT_EQ(r.body.find(model_catalog().models[0].sha256), std::string::npos);
}

// The requested large-v3-turbo is missing, so the active model falls back to the installed base.
// The refused PATCH must not change the request.
TEST_F(TranscriptionRoutes, ActiveModelFollowsWhatIsInstalled) {
  install("base");
  ASSERT_EQ(server.call("PATCH", "/api/desktop/transcription/settings", kJson, R"({"model":"large-v3-turbo"})").status,
            200);
  Json o = overview();
  EXPECT_EQ(o["active_model"], "base");
  EXPECT_EQ(o["model"], "large-v3-turbo");
  EXPECT_EQ(model_of(o, "base")["installed"], true);
  install("large-v3-turbo-q5_0");
  ASSERT_EQ(server.call("PATCH", "/api/desktop/transcription/settings", kJson, R"({"model":"nope"})").status, 422);
  // large-v3-turbo is still requested and missing: the recommended one wins.
  EXPECT_EQ(overview()["active_model"], "large-v3-turbo-q5_0");
}

// Every refusal must leave desktop.json byte for byte as before. A bad language is reported ahead
// of a bad model whatever the key order. Wrong types and a non-object answer a plain-text 422, and
// malformed JSON answers 400. Ids and languages are case-sensitive.
TEST_F(TranscriptionRoutes, RefusedSettingsLeaveDesktopJsonByteIdentical) {
  const auto prefs = server.dir() / "desktop.json";
  const std::string before = testing::read_file(prefs);
  struct Case {
    const char* body;
    int status;
    const char* reply;  // exact JSON body; empty: a plain-text refusal
  };
  const Case cases[] = {
      {R"({"language":"de"})", 422, R"({"error":"Unknown language"})"},
      {R"({"language":"de","model":"x"})", 422, R"({"error":"Unknown language"})"},
      {R"({"model":"x","language":"EN"})", 422, R"({"error":"Unknown language"})"},
      {R"({"model":"x"})", 422, R"({"error":"Unknown model"})"},
      {R"({"model":"Base"})", 422, R"({"error":"Unknown model"})"},
      {R"({"auto":"yes"})", 422, ""},
      {R"({"language":1})", 422, ""},
      {R"({"model":true,"auto":true})", 422, ""},
      {R"([])", 422, ""},
      {R"({"auto":)", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = server.call("PATCH", "/api/desktop/transcription/settings", kJson, c.body);
    EXPECT_EQ(r.status, c.status);
    // A non-empty expected reply means an exact JSON body.
    if (*c.reply) EXPECT_EQ(r.body, c.reply);
    else EXPECT_NE(r.header("Content-Type").value_or("").find("text/plain"), std::string::npos);
    EXPECT_EQ(testing::read_file(prefs), before);
  }
}

TEST_F(TranscriptionRoutes, AcceptedSettingsChangeOnlyWhatTheyName) {
  auto patch = [&](const std::string& body) {
    Reply r = server.call("PATCH", "/api/desktop/transcription/settings", kJson, body);
    EXPECT_EQ(r.status, 200) << body << " " << r.body;
    return parse(r);
  };
  // A model that is not installed is accepted as the request, but it leaves the active model null.
  Json o = patch(R"({"language":"pl","model":"small-q5_1"})");
  EXPECT_EQ(o["language"], "pl");
  EXPECT_EQ(o["model"], "small-q5_1");  // not installed, accepted
  EXPECT_EQ(o["active_model"], nullptr);

  // Null values and unknown keys change nothing.
  o = patch(R"({"model":null,"language":null,"other":5})");
  EXPECT_EQ(o["model"], "small-q5_1");
  EXPECT_EQ(o["language"], "pl");

  // "auto" is stored as transcribe_after_stop, and the other fields are kept.
  o = patch(R"({"auto":true})");
  EXPECT_EQ(o["auto"], true);
  EXPECT_EQ(o["language"], "pl");
  EXPECT_EQ(o["model"], "small-q5_1");
  auto p = server.state().prefs.snapshot();
  EXPECT_TRUE(p.transcribe_after_stop);
  EXPECT_EQ(p.transcription_model, "small-q5_1");

  // What is in memory is what the file says.
  auto saved = read_prefs(server.dir() / "desktop.json");
  EXPECT_EQ(saved, server.state().prefs.snapshot());

  // An empty body still writes the file.
  fs::remove(server.dir() / "desktop.json");
  patch("{}");
  EXPECT_TRUE(fs::exists(server.dir() / "desktop.json"));
  EXPECT_EQ(read_prefs(server.dir() / "desktop.json"), server.state().prefs.snapshot());
}

TEST_F(TranscriptionRoutes, UnknownModelIdsAnswer404AndCreateNothing) {
  // Unknown ids, encoded traversal, a wrong case and a raw file name all miss the catalog. They
  // must answer 404 without touching the disk.
  for (const char* id : {"nope", "..%2Fx", "..%2F..%2Fworkspace.db", "BASE", "ggml-base.bin"}) {
    for (auto [method, target] : {std::pair{"POST", download_target(id)}, std::pair{"POST", cancel_target(id)},
                                  std::pair{"DELETE", model_target(id)}}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      Reply r = server.call(method, target);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, R"({"error":"Not found"})");
    }
  }
  // No models folder is created, and the file the traversal aims at stays.
  EXPECT_FALSE(fs::exists(server.dir() / "models"));
  EXPECT_TRUE(fs::exists(server.dir() / "workspace.db"));
}

TEST_F(TranscriptionRoutes, DeleteRemovesAModelAndAnswers200WhenThereIsNone) {
  install("base");
  // Deleting a model that is not installed still answers 200, and the reply is the overview.
  EXPECT_EQ(server.call("DELETE", model_target("small-q5_1")).status, 200);
  Reply r = server.call("DELETE", model_target("base"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(model_of(parse(r), "base")["installed"], false);
  EXPECT_FALSE(fs::exists(model_path(server.dir(), *find_model("base"))));
  EXPECT_EQ(server.call("DELETE", model_target("base")).status, 200);
}

TEST_F(TranscriptionRoutes, DeleteThatTheSystemRefusesIsAnInternalErrorNotInUse) {
  // A folder in the model's place cannot be unlinked (EISDIR): that is no
  // "in use" and must not be reported as one.
  auto p = model_path(server.dir(), *find_model("base"));
  fs::create_directories(p / "inside");
  Reply r = server.call("DELETE", model_target("base"));
  // The system's error text is passed through in the 500 body, and the folder stays.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parse(r)["error"], "Internal error: Is a directory");
  EXPECT_TRUE(fs::exists(p / "inside"));
}

TEST_F(TranscriptionRoutes, DownloadOfAnInstalledModelAnswers200AndStartsNothing) {
  install("base");
  Reply r = server.call("POST", download_target("base"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(model_of(parse(r), "base")["received_bytes"], nullptr);
  // No download task was registered.
  EXPECT_TRUE(server.state().downloads.snapshot().empty());
}

// ---------------------------------------------------------------- downloads

constexpr std::uint64_t kBaseSize = 3 * 1024 * 1024 + 17;

class ModelDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two generated files are served over HTTPS on loopback. Their real digests go into the
    // catalog built by start_local.
    testing::write_generated(files.path() / "ggml-base.bin", kBaseSize, 7);
    testing::write_generated(files.path() / "ggml-small-q5_1.bin", 200'000, 8);
    // The client is told to trust the test CA; TearDown undoes this.
    client::set_test_trust_anchor(ca.ca());
    start_server(ca.file("server.pem"), ca.file("server-key.pem"));
  }
  void TearDown() override {
    // No download may outlive the test: the runtime would wait for it.
    EXPECT_TRUE(wait_for([&] { return !local || local->state().downloads.snapshot().empty(); }));
    local.reset();
    client::set_test_trust_anchor("");
  }

  // The local server is dropped first so none talks to the HTTPS server while it is replaced. It
  // is then restarted against the new URL.
  void start_server(const fs::path& cert, const fs::path& key) {
    local.reset();
    https.emplace(files.path(), cert, key);
    start_local(https->url() + "/ggerganov");
  }
  // When no digest is given, the real one of the served base file is used. Passing one lets a test
  // force a mismatch, and the read time-out goes into the catalog.
  void start_local(const std::string& base_url, std::string base_sha = "",
                   std::chrono::seconds read_timeout = std::chrono::seconds(2)) {
    if (base_sha.empty()) base_sha = testing::sha256_hex_of(files.path() / "ggml-base.bin");
    auto c = testing::catalog_for(base_url, {{"base", kBaseSize, base_sha},
                                             {"small-q5_1", 200'000, testing::sha256_hex_of(files.path() / "ggml-small-q5_1.bin")}},
                                 read_timeout);
    // The old server and its download state are destroyed before the new one is built.
    local.reset();
    local.emplace(std::make_shared<const ModelCatalog>(c));
    // Each server gets a fresh fake shell, so the notification count starts over.
    shell = std::make_shared<FakeShellBridge>();
    seen_notifications = 0;
    ASSERT_TRUE(local->state().shell.set(shell));
  }

  // base is the first catalog entry in every catalog built above.
  const ModelEntry& base() { return local->state().catalog->models[0]; }
  fs::path part() { return model_part_path(local->dir(), base()); }
  fs::path model() { return model_path(local->dir(), base()); }
  Json overview() { return parse(local->get(kOverview)); }
  Json base_row() { return model_of(overview(), "base"); }
  Reply start(const std::string& id = "base") { return local->call("POST", download_target(id)); }
  // Waits until the download of `id` has ended and gives its row.
  Json finished(const std::string& id = "base") {
    Json row;
    EXPECT_TRUE(wait_for([&] {
      row = model_of(overview(), id);
      // A download has ended once no byte count is shown and the model is either installed or
      // carries an error.
      return row["received_bytes"].is_null() && (row["installed"] == true || !row["error"].is_null());
    })) << row.dump();
    return row;
  }
  // The notification bodies shown since the last call.
  std::vector<std::string> notified() {
    std::vector<std::string> out;
    auto all = shell->notifications();
    for (std::size_t i = seen_notifications; i < all.size(); ++i) {
      const auto& [title, body] = all[i];
      // The only notifications these tests expect are failed-download ones.
      EXPECT_EQ(title, kDownloadFailedTitle);
      out.push_back(body);
    }
    seen_notifications = all.size();
    return out;
  }
  std::size_t seen_notifications = 0;

  TestCa ca;
  TempDir files;
  std::optional<HttpsFiles> https;
  std::optional<TestServer> local;
  std::shared_ptr<FakeShellBridge> shell;
};

TEST_F(ModelDownloads, StreamsIntoThePartFileThenInstalls) {
  // Throttling slows the transfer enough for progress and the part file to be observed.
  https->faults({{"throttle", {{"bytes", 65536}, {"interval_ms", 15}}}});
  Reply r = start();
  ASSERT_EQ(r.status, 202);
  EXPECT_EQ(model_of(parse(r), "base")["received_bytes"], 0);
  EXPECT_EQ(model_of(parse(r), "base")["error"], nullptr);

  // Progress rises while the part file exists.
  std::uint64_t seen = 0;
  bool part_seen = false;
  ASSERT_TRUE(wait_for([&] {
    Json row = base_row();
    if (row["received_bytes"].is_number()) {
      auto now = row["received_bytes"].get<std::uint64_t>();
      // received_bytes must never go down while the transfer runs.
      EXPECT_GE(now, seen);
      if (now > 0 && fs::exists(part())) part_seen = true;
      seen = now;
    }
    return row["installed"] == true;
  }));
  EXPECT_TRUE(part_seen);
  EXPECT_GT(seen, 0u);
  // After installing, the part file is gone and the model's digest matches the catalog.
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(testing::sha256_hex_of(model()), base().sha256);
  Json row = base_row();
  EXPECT_EQ(row["received_bytes"], nullptr);
  EXPECT_EQ(row["error"], nullptr);
  EXPECT_EQ(overview()["active_model"], "base");
  EXPECT_TRUE(notified().empty());

  // A start for an installed model answers 200, and the server saw just one GET.
  EXPECT_EQ(start().status, 200);
  EXPECT_EQ(https->gets("ggml-base.bin"), 1);
}

TEST_F(ModelDownloads, TwoStartsAtOnceRunOneDownload) {
  https->faults({{"throttle", {{"bytes", 262144}, {"interval_ms", 10}}}});
  Reply a, b;
  // Both concurrent starts answer 202 but share a single transfer.
  std::thread t1([&] { a = start(); });
  std::thread t2([&] { b = start(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(b.status, 202);
  EXPECT_EQ(finished()["installed"], true);
  EXPECT_EQ(https->gets("ggml-base.bin"), 1);
}

TEST_F(ModelDownloads, DownloadsOfTwoModelsRunSideBySide) {
  https->faults({{"throttle", {{"bytes", 65536}, {"interval_ms", 10}}}});
  EXPECT_EQ(start("base").status, 202);
  Reply second = start("small-q5_1");
  EXPECT_EQ(second.status, 202);
  EXPECT_EQ(finished("base")["installed"], true);
  EXPECT_EQ(finished("small-q5_1")["installed"], true);
}

TEST_F(ModelDownloads, FollowsRedirectsAcrossHostNamesOfTheServer) {
  // Three redirects, switching to the localhost host name, are followed to the file.
  https->faults({{"redirects", 3}, {"redirect_host", "localhost"}});
  ASSERT_EQ(start().status, 202);
  Json row = finished();
  EXPECT_EQ(row["installed"], true) << row.dump();
  EXPECT_TRUE(notified().empty());
}

TEST_F(ModelDownloads, EveryFailureLeavesNoPartFileOneNotificationAndTheError) {
  // An installed model stays untouched by a failed download of another.
  auto small = local->state().catalog->models[1];
  struct Case {
    const char* what;
    Json faults;
    std::string error;  // exact, or a prefix when it ends in "..."; empty: succeeds
  };
  const std::string wrong_sha(64, '0');
  // The messages show the cases: extra bytes are caught as too large, short bodies as ending
  // early, and HTTP errors carry the status and reason text. A stall past the 2-second read
  // time-out counts as interrupted. 10 redirects are allowed and 11 fail.
  std::vector<Case> cases = {
      {"more bytes than the size", {{"extra", 10}}, "The downloaded file is not the expected model (too large)"},
      {"fewer bytes", {{"missing", 10}}, "The download ended early; try again"},
      {"404", {{"status", 404}}, "Unable to download the model: the server answered 404 Not Found"},
      {"599", {{"status", 599}}, "Unable to download the model: the server answered 599 <unknown status code>"},
      {"500", {{"status", 500}}, "Unable to download the model: the server answered 500 Internal Server Error"},
      {"cut mid-body", {{"cut_after", 1'000'000}}, "The download was interrupted: ..."},
      {"stall past the read time-out", {{"stall_after", 1'000'000}}, "The download was interrupted: ..."},
      {"11 redirects", {{"redirects", 11}}, "Unable to download the model: ..."},
      {"10 redirects, the most allowed", {{"redirects", 10}}, ""},  // succeeds
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)notified();
    https->faults(c.faults);
    ASSERT_EQ(start().status, 202);
    Json row = finished();
    if (c.error.empty()) {
      EXPECT_EQ(row["installed"], true);
      EXPECT_EQ(row["error"], nullptr);
      EXPECT_TRUE(notified().empty());
      // A successful case deletes the model so the next case downloads again.
      ASSERT_EQ(local->call("DELETE", model_target("base")).status, 200);
      continue;
    }
    ASSERT_TRUE(row["error"].is_string()) << row.dump();
    std::string error = row["error"];
    // Messages with system-dependent detail are matched by prefix, and some detail must follow it.
    if (c.error.ends_with("...")) {
      EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << error;
      EXPECT_GT(error.size(), c.error.size() - 3) << "no detail in " << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // Each failure notifies exactly once with the row's error text, and removes both part and
    // model.
    EXPECT_EQ(notified(), std::vector<std::string>{error});
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(model()));
    EXPECT_EQ(row["installed"], false);
    // The error stays until the next download of the model.
    EXPECT_EQ(base_row()["error"], error);
  }
  EXPECT_FALSE(fs::exists(model_part_path(local->dir(), small)));
}

TEST_F(ModelDownloads, WrongBytesOfTheRightLengthFailTheDigestCheck) {
  // A correct length with a wrong digest must fail the check. The file placed by hand has another
  // length, so it does not count as installed.
  start_local(https->url() + "/ggerganov", std::string(64, '0'));
  // A model placed by hand of another length is replaced only by a verified download.
  fs::create_directories(model().parent_path());
  testing::write_file(model(), "by hand");
  ASSERT_EQ(start().status, 202);
  Json row = finished();
  EXPECT_EQ(row["error"], "The downloaded file is not the expected model (checksum mismatch)");
  EXPECT_EQ(notified(), std::vector<std::string>{row["error"].get<std::string>()});
  EXPECT_FALSE(fs::exists(part()));
  // The rename happens only after verification, so the hand-placed file stays.
  EXPECT_EQ(testing::read_file(model()), "by hand");

  // The next start clears the error at once.
  https->faults({{"stall_after", 0}});
  Reply again = start();
  EXPECT_EQ(model_of(parse(again), "base")["error"], nullptr);
  EXPECT_EQ(model_of(parse(again), "base")["received_bytes"], 0);
  EXPECT_EQ(local->call("POST", cancel_target("base")).status, 200);
}

TEST_F(ModelDownloads, ARefusedConnectionAndAForeignCertificateFailToConnect) {
  // A free port has nothing listening, so the connection is refused.
  start_local("https://127.0.0.1:" + std::to_string(testing::free_port()) + "/ggerganov");
  ASSERT_EQ(start().status, 202);
  Json row = finished();
  std::string error = row["error"];
  EXPECT_EQ(error.rfind("Unable to download the model: ", 0), 0u) << error;
  // "onnect" matches the message whichever case its first letter takes.
  EXPECT_NE(error.find("onnect"), std::string::npos) << error;
  EXPECT_EQ(notified(), std::vector<std::string>{error});

  start_server(ca.file("foreign.pem"), ca.file("foreign-key.pem"));
  ASSERT_EQ(start().status, 202);
  row = finished();
  error = row["error"];
  EXPECT_EQ(error.rfind("Unable to download the model: ", 0), 0u) << error;
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(part()));
  // The certificate failure comes before any request reaches the server.
  EXPECT_EQ(https->gets("ggml-base.bin"), 0);
}

TEST_F(ModelDownloads, AModelsFolderThatCannotBeMadeFailsToSave) {
  // A file in place of the models folder makes the folder impossible to create. The download fails
  // to save before any GET.
  testing::write_file(local->dir() / "models", "a file, not a folder");
  ASSERT_EQ(start().status, 202);
  Json row = finished();
  std::string error = row["error"];
  EXPECT_EQ(error.rfind("Unable to save the model: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("Unable to save the model: ").size());
  EXPECT_EQ(notified(), std::vector<std::string>{error});
  EXPECT_EQ(https->gets("ggml-base.bin"), 0);
}

TEST_F(ModelDownloads, CancelMidStreamStopsQuietly) {
  // Cancel and delete both stop a running download quietly: no error, no notification, and no part
  // or model left.
  for (const char* how : {"cancel", "delete"}) {
    SCOPED_TRACE(how);
    https->faults({{"throttle", {{"bytes", 16384}, {"interval_ms", 20}}}});
    ASSERT_EQ(start().status, 202);
    ASSERT_TRUE(wait_for([&] {
      Json got = base_row()["received_bytes"];
      return got.is_number() && got.get<std::uint64_t>() > 0 && fs::exists(part());
    }));
    Reply r = std::string(how) == "cancel" ? local->call("POST", cancel_target("base"))
                                           : local->call("DELETE", model_target("base"));
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(wait_for([&] { return base_row()["received_bytes"].is_null(); }));
    Json row = base_row();
    EXPECT_EQ(row["error"], nullptr);
    EXPECT_EQ(row["installed"], false);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(model()));
    EXPECT_TRUE(notified().empty());
  }
  // Cancelling a model that is not downloading changes nothing.
  EXPECT_EQ(local->call("POST", cancel_target("base")).status, 200);
}

TEST_F(ModelDownloads, CancelReachesAStalledTransfer) {
  // A read time-out far away: only the cancel can end this transfer.
  start_local(https->url() + "/ggerganov", "", std::chrono::seconds(60));
  // The transfer stalls at 100,000 bytes, and the count must settle exactly there before the
  // cancel.
  https->faults({{"stall_after", 100'000}});
  ASSERT_EQ(start().status, 202);
  ASSERT_TRUE(wait_for([&] { return base_row()["received_bytes"] == 100'000; }));
  EXPECT_EQ(local->call("POST", cancel_target("base")).status, 200);
  ASSERT_TRUE(wait_for([&] { return base_row()["received_bytes"].is_null(); }));
  EXPECT_EQ(base_row()["error"], nullptr);
  EXPECT_TRUE(notified().empty());
}

TEST_F(ModelDownloads, AModelDeletedDuringItsLastStepNeverReappears) {
  // Hold the lock the download renames under once every byte is in: the
  // task has passed its earlier checks and waits there. A delete now (its
  // flag set under the same lock) must win over the finished download.
  std::shared_ptr<DownloadProgress> progress;
  {
    https->faults({{"throttle", {{"bytes", 65536}, {"interval_ms", 5}}}});
    ASSERT_EQ(start().status, 202);
    // The shared progress record lets the test watch received_bytes and set cancelled outside the
    // route.
    progress = local->state().downloads.with([](auto& d) { return d.at("base"); });
  }
  // Take the lock while bytes are still arriving (the transfer itself never
  // takes it), so the task cannot have renamed before the delete's flag.
  ASSERT_TRUE(wait_for([&] { return progress->received_bytes.load() > 0; }));
  {
    auto held = local->state().downloads.lock();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Bounded at 60 s so a stuck transfer cannot hang the test.
    while (progress->received_bytes.load() != kBaseSize && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(progress->received_bytes.load(), kBaseSize);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the task reach the rename
    progress->cancelled = true;                                    // what the delete route does under this lock
  }
  // The delete's own unlink found nothing; the finished download must not
  // have put the model back either.
  ASSERT_TRUE(wait_for([&] { return base_row()["received_bytes"].is_null(); }));
  // Neither the model nor its part remains. A later delete still answers 200, with no error and no
  // notification.
  EXPECT_FALSE(fs::exists(model()));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(local->call("DELETE", model_target("base")).status, 200);
  EXPECT_EQ(base_row()["error"], nullptr);
  EXPECT_TRUE(notified().empty());
}

}  // namespace
}  // namespace brantle::local
