#pragma once
// A running server with helpers to shape pages directly in its store (the
// columns the API only reads: permission, teamspace, record, stored text)
// and to read its JSON replies.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "brantle-core/common/json.h"
#include "brantle-core/store/ids.h"
#include "brantle-core/store/store_internal.h"
#include "local/support.h"

namespace brantle::testing {

class PagesFixture : public ::testing::Test {
 protected:
  TestServer server;

  Store& store() { return *server.state().store; }

  static Json body_json(const Reply& r) {
    auto v = parse_json(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : Json();
  }

  Reply send_json(const std::string& method, const std::string& target, const std::string& body) {
    return server.call(method, target, {{"Content-Type", "application/json"}}, body);
  }

  Uuid make_page(const std::string& title, std::optional<Uuid> parent = std::nullopt) {
    auto id = store().create_page(parent, title);
    EXPECT_TRUE(id.has_value());
    return id ? *id : Uuid::nil();
  }

  // One statement against the workspace database, in its own transaction.
  void sql(const std::string& statement, const std::vector<store::SqlValue>& params) {
    auto r = store::write(store(), [&](store::Connection& c) -> CoreResult<void> {
      auto n = c.execute(statement, params);
      if (!n) return fail(n.error());
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  void set_column(const Uuid& page, const std::string& column, const store::SqlValue& value) {
    sql("UPDATE pages SET " + column + "=?1 WHERE id=?2", {value, id_text(page)});
  }
  void set_text(const Uuid& page, const std::string& text) {
    sql("UPDATE page_docs SET text=?1 WHERE page_id=?2", {text, id_text(page)});
  }
  std::int64_t count(const std::string& query) {
    auto v = store::read(store(), [&](store::Connection& c) { return c.query_value(query); });
    EXPECT_TRUE(v.has_value() && v->has_value());
    return std::get<std::int64_t>(**v);
  }
  // The clock stamp of one field of a page: changes exactly when the field
  // is written.
  std::string field_hlc(const Uuid& page, const std::string& field) {
    auto v = store::read(store(), [&](store::Connection& c) {
      return c.query_value("SELECT hlc FROM fields WHERE entity_id=?1 AND field=?2", {id_text(page), field});
    });
    if (!v || !v->has_value()) return "";
    return std::get<std::string>(**v);
  }

  // Puts the workspace into server mode (the store then queues its changes).
  void set_server_mode() { sql("UPDATE meta SET value='server' WHERE key='mode'", {}); }
  // The outbox as (op, payload text) in queue order.
  std::vector<std::pair<std::string, std::string>> outbox() {
    auto rows = store::read(store(), [&](store::Connection& c) -> CoreResult<std::vector<std::pair<std::string, std::string>>> {
      auto st = c.prepare("SELECT op,payload FROM outbox ORDER BY seq");
      if (!st) return fail(st.error());
      std::vector<std::pair<std::string, std::string>> out;
      for (;;) {
        auto more = st->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto r = st->row<std::string, std::string>();
        if (!r) return fail(r.error());
        out.emplace_back(std::get<0>(*r), std::get<1>(*r));
      }
      return out;
    });
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<std::pair<std::string, std::string>>{};
  }

  // Whether AppState.changed was signalled since the last look. The sync
  // loop is the one that waits on the signal, so the test only reads the mark.
  bool take_changed() { return server.state().changed.take_signalled(); }
};

}  // namespace brantle::testing
