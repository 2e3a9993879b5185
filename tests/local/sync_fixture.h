#pragma once
// A local server connected to the test workspace server: one workspace
// server per suite (reset before each test), one in-process local server per
// test, connected with TestServer::connect_to. The workspace server's log is
// the witness of what was sent; a protocol violation fails the test.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/desktop/sync_cycle.h"
#include "apps/desktop/local/http/runtime.h"
#include "brantle-core/common/json.h"
#include "brantle-core/store/ids.h"
#include "brantle-core/store/store_internal.h"
#include "local/loop_clock.h"
#include "local/support.h"
#include "support/test_workspace_server.h"

namespace brantle::testing {

class SyncFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ts_ = new TestWorkspaceServer(); }
  static void TearDownTestSuite() {
    delete ts_;
    ts_ = nullptr;
  }

  void SetUp() override {
    ts().reset();
    account_ = ts().add_account("ann@example.com", "secret", "Ann");
    // The background loop waits on this clock, which stands still unless a
    // test advances it: no cycle starts behind a test's back.
    clock_ = std::make_shared<LoopClock>(std::chrono::system_clock::time_point(std::chrono::milliseconds(kWallStartMs)));
    app_.emplace(local::AudioState{nullptr, clock_, nullptr, clock_});
    device_ = app().connect_to(ts(), account_);
  }

  void TearDown() override {
    auto left = ts().take_violations();
    EXPECT_TRUE(left.is_array() && left.empty()) << "protocol violations:\n" << left.dump(2);
    app_.reset();
  }

  static TestWorkspaceServer& ts() { return *ts_; }
  TestServer& app() { return *app_; }
  Store& store() { return *app().state().store; }

  struct JsonReply {
    int status = 0;
    Json body;
  };
  JsonReply call(const std::string& method, const std::string& target, const std::string& body = "") {
    Reply r = body.empty() ? app().call(method, target)
                           : app().call(method, target, {{"Content-Type", "application/json"}}, body);
    auto parsed = parse_json(r.body);
    return {r.status, parsed ? *parsed : Json(r.body)};
  }
  Json ok(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body.dump();
    return r.body;
  }
  Json status() { return ok("GET", "/api/desktop/status"); }
  JsonReply sync() { return call("POST", "/api/desktop/sync"); }

  std::string new_page(const std::string& title) {
    auto r = call("POST", "/api/pages", Json{{"title", title}}.dump());
    EXPECT_EQ(r.status, 201) << r.body.dump();
    return r.body.is_object() ? r.body.value("id", "") : "";
  }
  void set_title(const std::string& page, const std::string& title) {
    ok("PATCH", "/api/pages/" + page, Json{{"title", title}}.dump());
  }

  // One statement in its own transaction.
  void sql(const std::string& statement, const std::vector<store::SqlValue>& params = {}) {
    auto r = store::write(store(), [&](store::Connection& c) -> CoreResult<void> {
      auto n = c.execute(statement, params);
      if (!n) return fail(n.error());
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  // The first column of the first row, as text (integers in decimal); none
  // for no row or NULL.
  std::optional<std::string> value(const std::string& query, const std::vector<store::SqlValue>& params = {}) {
    auto v = store::read(store(), [&](store::Connection& c) { return c.query_value(query, params); });
    EXPECT_TRUE(v.has_value()) << query;
    if (!v || !v->has_value()) return std::nullopt;
    const auto& x = **v;
    if (std::holds_alternative<std::string>(x)) return std::get<std::string>(x);
    if (std::holds_alternative<std::int64_t>(x)) return std::to_string(std::get<std::int64_t>(x));
    return std::nullopt;
  }
  std::int64_t count(const std::string& query, const std::vector<store::SqlValue>& params = {}) {
    return std::stoll(value(query, params).value_or("-1"));
  }
  // Column texts of every row of a one-column query.
  std::vector<std::string> column(const std::string& query, const std::vector<store::SqlValue>& params = {}) {
    auto rows = store::read(store(), [&](store::Connection& c) -> CoreResult<std::vector<std::string>> {
      auto st = c.prepare(query);
      if (!st) return fail(st.error());
      if (auto b = st->bind_all(params); !b) return fail(b.error());
      std::vector<std::string> out;
      for (;;) {
        auto more = st->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        out.push_back(st->column_text(0));
      }
      return out;
    });
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<std::string>{};
  }
  // The outbox's change ids in queue order.
  std::vector<std::string> queued_ids() { return column("SELECT id FROM outbox ORDER BY seq"); }
  // The id of the queued change of this op (and item).
  std::string change_id(const std::string& op, const std::string& entity) {
    return value("SELECT id FROM outbox WHERE op=?1 AND entity_id=?2 ORDER BY seq DESC", {op, entity}).value_or("");
  }

  // The workspace server's log entries of one path (query left out).
  std::vector<Json> logged(const std::string& path) {
    std::vector<Json> out;
    for (const auto& e : ts().log()) {
      std::string target = e.value("target", "");
      if (target.substr(0, target.find('?')) == path) out.push_back(e);
    }
    return out;
  }
  // The change ids of each push request, in order.
  std::vector<std::vector<std::string>> pushes() {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : logged("/api/sync/v1/push")) {
      std::vector<std::string> ids;
      const Json& logged_body = e.contains("body") ? e.at("body") : e;
      auto body = parse_json(logged_body.is_object() ? logged_body.value("text", "") : std::string());
      if (body && body->contains("changes")) {
        for (const auto& c : (*body)["changes"]) ids.push_back(c.value("id", ""));
      }
      out.push_back(std::move(ids));
    }
    return out;
  }
  // Waits until the workspace server is answering a push (its log entry has
  // no status yet).
  bool wait_for_push_in_flight() {
    for (int i = 0; i < 500; ++i) {
      for (const auto& e : logged("/api/sync/v1/push")) {
        if (e.contains("status") && e.at("status").is_null()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // One cycle run in-process on the server's runtime.
  local::SyncResult run_cycle(bool forced) {
    std::promise<local::SyncResult> done;
    auto result = done.get_future();
    auto state = app().shared();
    boost::asio::co_spawn(
        state->runtime.executor(),
        [state, forced, &done]() -> boost::asio::awaitable<void> {
          auto cycle = local::run_sync_cycle(state, forced);
          done.set_value(co_await std::move(cycle));
        },
        boost::asio::detached);
    return result.get();
  }

  // A force rule for one change of the next push.
  void force(const std::string& change, const Json& action) {
    Json a = action;
    a["type"] = "force";
    ts().add_fault(Json{{"method", "POST"}, {"path", "/api/sync/v1/push"}, {"change_id", change}, {"action", a}});
  }

  // 2026-05-04T03:02:01.250Z, the wall time the clock starts at.
  static constexpr std::int64_t kWallStartMs = 1777863721250;
  LoopClock& clock() { return *clock_; }

  static inline TestWorkspaceServer* ts_ = nullptr;
  std::shared_ptr<LoopClock> clock_;
  WorkspaceAccount account_;
  WorkspaceDevice device_;
  std::optional<TestServer> app_;
};

}  // namespace brantle::testing
