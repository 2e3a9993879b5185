#pragma once
// A real workspace database in a temporary folder, with small helpers to put
// rows in place and read back what the store wrote.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brantle-core/store/local_edits.h"
#include "brantle-core/store/store_internal.h"
#include "support/temp_dir.h"

namespace brantle::testing::edits {

struct OutboxLine {
  std::int64_t seq = 0;
  std::string id;
  std::string op;
  std::string entity_id;
  std::optional<std::string> field;
  std::string payload;
  std::int64_t sent = 0;
  std::int64_t created_at = 0;
  Json json() const { return Json::parse(payload); }
};

// One workspace database of a test; a test may hold several.
class Workspace {
 public:
  Workspace() {
    auto opened = open_store(dir_ / "workspace.db");
    if (!opened) {
      ADD_FAILURE() << opened.error().text();
      return;
    }
    store_ = *opened;
  }

  Store& store() { return *store_; }

  // Runs statements of the test's own in one transaction.
  void exec(const std::string& sql, const std::vector<store::SqlValue>& params = {}) {
    auto r = store::write(*store_, [&](store::Connection& c) -> CoreResult<std::int64_t> { return c.execute(sql, params); });
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  void set_server_mode() { exec("UPDATE meta SET value='server' WHERE key='mode'"); }

  std::optional<store::SqlValue> value(const std::string& sql, const std::vector<store::SqlValue>& params = {}) {
    auto r = store::read(*store_, [&](store::Connection& c) { return c.query_value(sql, params); });
    EXPECT_TRUE(r) << sql;
    return r ? *r : std::nullopt;
  }
  std::int64_t count(const std::string& sql, const std::vector<store::SqlValue>& params = {}) {
    auto v = value(sql, params);
    return v ? std::get<std::int64_t>(*v) : -1;
  }
  std::optional<std::string> text(const std::string& sql, const std::vector<store::SqlValue>& params = {}) {
    auto v = value(sql, params);
    if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
    return std::get<std::string>(*v);
  }

  std::vector<OutboxLine> outbox() {
    std::vector<OutboxLine> out;
    store::read(*store_, [&](store::Connection& c) {
      auto st = c.prepare("SELECT seq,id,op,entity_id,field,payload,sent,created_at FROM outbox ORDER BY seq");
      EXPECT_TRUE(st);
      while (st && *st->step()) {
        out.push_back({st->column_int64(0), st->column_text(1), st->column_text(2), st->column_text(3),
                       st->column_optional_text(4), st->column_text(5), st->column_int64(6), st->column_int64(7)});
      }
      return 0;
    });
    return out;
  }

  // A page row of the test's own, as a pull would leave it.
  Uuid add_page(const std::string& title, std::optional<Uuid> parent = std::nullopt, std::int64_t permission = 4,
                bool trashed = false, std::int64_t updated_at = 1000) {
    Uuid id = Uuid::new_v4();
    exec("INSERT INTO pages(id,parent_id,title,permission,trashed,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?6)",
         {id_text(id), parent ? store::SqlValue(id_text(*parent)) : store::SqlValue(std::monostate{}), title,
          permission, std::int64_t{trashed ? 1 : 0}, updated_at});
    return id;
  }

  // A database with its page.
  std::pair<Uuid, Uuid> add_database(const std::string& title, std::int64_t permission = 4) {
    Uuid page = add_page(title, std::nullopt, permission);
    Uuid db = Uuid::new_v4();
    exec("INSERT INTO databases(id,page_id,title) VALUES(?1,?2,?3)", {id_text(db), id_text(page), title});
    return {db, page};
  }

  // One local edit in its own write transaction.
  void edit(EntityKind kind, const Uuid& id, const std::string& field, const Json& v) {
    auto r = store::write(*store_, [&](store::Connection& c) {
      return store::apply_local_edit(store_->clock(), c, kind, id, field, v);
    });
    ASSERT_TRUE(r) << r.error().text();
  }

  // What a push does when it takes the queue.
  void mark_all_sent() { exec("UPDATE outbox SET sent=1"); }

  TempDir dir_;
  std::shared_ptr<Store> store_;
};

class StoreTest : public ::testing::Test, public Workspace {};

}  // namespace brantle::testing::edits
