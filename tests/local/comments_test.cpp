// The comments API on a running server: creation with its text rules and page
// checks, edits and deletion through the field path, and what server mode
// queues.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/pages_fixture.h"

namespace brantle::testing {
namespace {

// Adds helpers over PagesFixture for the comment routes and for reading the store directly. With
// them each test can compare what the API answers with the rows it wrote.
class CommentsApi : public PagesFixture {
 protected:
  std::string comments_of(const Uuid& page) { return "/api/pages/" + page.to_string() + "/comments"; }

  Reply post(const Uuid& page, const std::string& body) { return send_json("POST", comments_of(page), body); }

  Json list(const Uuid& page) {
    Reply r = server.get(comments_of(page));
    EXPECT_EQ(r.status, 200) << r.body;
    return body_json(r);
  }

  // Checks that a creation was answered with 201 and returns its id. On a bad reply it returns the
  // nil id, so the test goes on and reports later failures too.
  Uuid created_id(const Reply& r) {
    EXPECT_EQ(r.status, 201) << r.body;
    auto id = Uuid::parse(body_json(r).value("id", ""));
    EXPECT_TRUE(id.has_value());
    return id.value_or(Uuid::nil());
  }

  // Everything a creation writes, to show that a refusal wrote nothing.
  std::vector<std::int64_t> footprint() {
    return {count("SELECT COUNT(*) FROM comments"), count("SELECT COUNT(*) FROM fields"),
            count("SELECT COUNT(*) FROM log"), count("SELECT COUNT(*) FROM outbox")};
  }

  // Reads one text column by id inside a read transaction. A failed read or a missing value fails
  // the test. Those cases, and a value that is not text, return nullopt.
  std::optional<std::string> text_column(const std::string& query, const Uuid& id) {
    auto v = store::read(store(), [&](store::Connection& c) { return c.query_value(query, {id_text(id)}); });
    EXPECT_TRUE(v.has_value() && v->has_value()) << query;
    if (!v || !v->has_value() || !std::holds_alternative<std::string>(**v)) return std::nullopt;
    return std::get<std::string>(**v);
  }

  // Switches the workspace to server mode, so changes are queued to the outbox that a standalone
  // workspace leaves empty.
  void set_server_mode() { sql("UPDATE meta SET value='server' WHERE key='mode'", {}); }

  // The payloads of the outbox, in queue order.
  std::vector<Json> outbox_payloads() {
    std::vector<Json> out;
    // Steps through the rows until step reports no more. An error from prepare or step ends the
    // read and fails the test, and the payloads gathered so far are returned.
    auto r = store::read(store(), [&](store::Connection& c) -> CoreResult<void> {
      auto st = c.prepare("SELECT payload FROM outbox ORDER BY seq");
      if (!st) return fail(st.error());
      while (true) {
        auto more = st->step();
        if (!more) return fail(more.error());
        if (!*more) return {};
        out.push_back(*parse_json(st->column_text(0)));
      }
    });
    EXPECT_TRUE(r.has_value());
    return out;
  }
};

TEST_F(CommentsApi, CreateKeepsTheTextAsSentAndAnswersTheCommentObject) {
  Uuid page = make_page("Notes");
  (void)take_changed();
  Reply r = post(page, R"({"body":"  hi  "})");
  Uuid id = created_id(r);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  Json c = body_json(r);
  Json me = body_json(server.get("/api/auth/me"));

  EXPECT_EQ(c["body"], "  hi  ");
  EXPECT_EQ(c["author_id"], me["id"]);
  EXPECT_EQ(c["author_name"], "Me");
  EXPECT_EQ(c["name"], "Me");
  EXPECT_TRUE(c["anchor"].is_null());
  EXPECT_TRUE(c["block_id"].is_null());
  EXPECT_TRUE(c["parent_id"].is_null());
  EXPECT_EQ(c["mention_ids"], Json::array());
  EXPECT_EQ(c["reactions"], Json::array());
  EXPECT_EQ(c["resolved"], false);
  // created_at is a 24-character timestamp. The count of twelve keys shows no extra fields appear
  // in the reply.
  EXPECT_EQ(c["created_at"].get<std::string>().size(), 24u);
  EXPECT_EQ(c.size(), 12u);
  EXPECT_TRUE(take_changed());

  // Stored as sent; never signed in, so no stored author id.
  EXPECT_EQ(text_column("SELECT body FROM comments WHERE id=?1", id), "  hi  ");
  EXPECT_EQ(count("SELECT COUNT(*) FROM comments WHERE author_id IS NULL"), 1);
  // Three fields under one clock value, not acknowledged; nothing queued
  // in a standalone workspace.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT hlc) FROM fields WHERE entity_id='" + id.to_string() +
                  "' AND field IN ('body','resolved','deleted') AND base_hlc IS NULL"),
            1);
  // These three fields are the only ones a new comment writes.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fields WHERE entity_id='" + id.to_string() + "'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM log WHERE kind='comment'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);

  Json all = list(page);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], c);
}

TEST_F(CommentsApi, AuthorNameAndIdComeFromTheSignedInAccount) {
  Uuid page = make_page("Notes");
  const std::string account = Uuid::new_v4().to_string();
  sql("INSERT INTO meta(key,value) VALUES('user_name','Ada'),('user_id',?1)", {account});
  Uuid id = created_id(post(page, R"({"body":"x"})"));
  EXPECT_EQ(text_column("SELECT author_id FROM comments WHERE id=?1", id), account);
  Json c = list(page)[0];
  EXPECT_EQ(c["author_name"], "Ada");
  EXPECT_EQ(c["name"], "Ada");
  EXPECT_EQ(c["author_id"], account);
}

TEST_F(CommentsApi, TextAndParentRules) {
  Uuid page = make_page("Notes");
  const std::string refused = "a comment needs 1 to 20000 bytes of text";
  struct Case {
    std::string body;
    int status;
    std::string error;  // for refusals
  };
  // A body of 20000 bytes passes and one of 20001 fails. One padded with a space on each side is
  // 20001 bytes and also fails, so the limit counts the text as sent. Emptiness is judged after
  // trimming whitespace, Unicode spaces included.
  const std::vector<Case> cases = {
      {R"({"body":")" + std::string(20000, 'a') + R"("})", 201, ""},
      {R"({"body":")" + std::string(20001, 'a') + R"("})", 400, refused},
      {R"({"body":" )" + std::string(19999, 'a') + R"( "})", 400, refused},
      // 20000 bytes of which two are a two-byte letter: bytes, not letters, count
      {R"({"body":")" + std::string(19998, 'a') + "\xC3\xA9" + R"("})", 201, ""},
      {R"({"body":" \n\t\u00a0\u3000 "})", 400, refused},
      {R"({"body":""})", 400, refused},
      {R"({"body":5})", 400, refused},
      {R"(["hi"])", 400, refused},
      {R"("hi")", 400, refused},
      {R"({"text":"hi"})", 400, refused},
      {R"({"body":"hi","parent_id":"x"})", 400, "Invalid parent_id"},
      // the parent is checked before the text
      {R"({"body":"","parent_id":"x"})", 400, "Invalid parent_id"},
      {R"({"body":"hi","parent_id":5})", 201, ""},
      {R"({"body":"hi","parent_id":null})", 201, ""},
      {R"({"body":"hi","parent_id":")" + Uuid::new_v4().to_string() + R"("})", 201, ""},
  };
  // The footprint and the change signal are taken before each post, so a refusal can be shown to
  // have written and signalled nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto before = footprint();
    (void)take_changed();
    Reply r = post(page, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (c.status == 201) {
      Json j = body_json(r);
      Json sent = *parse_json(c.body);
      EXPECT_EQ(j["body"], sent["body"]);
      auto parent = sent.find("parent_id");
      // A parent_id that is not a string is dropped and stored as null. A UUID string is kept even
      // when it names no comment.
      if (parent != sent.end() && parent->is_string()) {
        EXPECT_EQ(j["parent_id"], *parent);
      } else {
        EXPECT_TRUE(j["parent_id"].is_null());
      }
    } else {
      EXPECT_EQ(body_json(r), (Json{{"error", c.error}}));
      EXPECT_EQ(footprint(), before);
      EXPECT_FALSE(take_changed());
    }
  }
  // Five cases above succeed, and only those add a comment to the page.
  EXPECT_EQ(list(page).size(), 5u);
}

TEST_F(CommentsApi, PageChecks) {
  Uuid unknown = Uuid::new_v4();
  // Listing the comments of an unknown page also answers Not found.
  EXPECT_EQ(server.get(comments_of(unknown)).body, R"({"error":"Not found"})");
  Reply missing = post(unknown, R"({"body":"hi"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_json(missing), (Json{{"error", "Not found"}}));

  Uuid trashed = make_page("Old");
  created_id(post(trashed, R"({"body":"before"})"));
  ASSERT_TRUE(store().trash_page(trashed));
  EXPECT_EQ(list(trashed).size(), 1u);  // still listed
  Reply in_trash = post(trashed, R"({"body":"after"})");
  EXPECT_EQ(in_trash.status, 400);
  EXPECT_EQ(body_json(in_trash), (Json{{"error", "the page is in the trash"}}));

  Uuid read_only = make_page("Read only");
  // A permission of 1 refuses new comments with 403. The permission of 2 on the page below still
  // allows them.
  set_column(read_only, "permission", std::int64_t{1});
  Reply refused = post(read_only, R"({"body":"hi"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body_json(refused), (Json{{"error", "You can only read this page"}}));
  // Permission is tested before the trash flag.
  set_column(trashed, "permission", std::int64_t{1});
  EXPECT_EQ(post(trashed, R"({"body":"hi"})").status, 403);

  Uuid commenter = make_page("May comment");
  set_column(commenter, "permission", std::int64_t{2});
  created_id(post(commenter, R"({"body":"hi"})"));

  // What the HTTP layer refuses in plain text.
  for (const Reply& r : {server.get("/api/pages/nope/comments"), send_json("POST", "/api/pages/nope/comments", "{}"),
                         send_json("POST", comments_of(commenter), "{body:"),
                         send_json("PATCH", "/api/comments/nope", "{}"), server.call("DELETE", "/api/comments/nope")}) {
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // Without a JSON content type the same body is refused with 415.
  EXPECT_EQ(server.call("POST", comments_of(commenter), {}, R"({"body":"hi"})").status, 415);
}

TEST_F(CommentsApi, EditsAreSeparateChangesAndCheckNothingButTheText) {
  Uuid page = make_page("Notes");
  Uuid id = created_id(post(page, R"({"body":"first"})"));
  const std::string target = "/api/comments/" + id.to_string();
  const std::string answer = R"({"id":")" + id.to_string() + R"("})";

  // The empty-text check runs before any field is written, so the resolved flag in the same
  // request is not applied either.
  Reply empty = send_json("PATCH", target, R"({"body":"  ","resolved":true})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(body_json(empty), (Json{{"error", "A comment cannot be empty"}}));
  EXPECT_EQ(list(page)[0]["resolved"], false);  // refused before anything

  std::string body_hlc = field_hlc(id, "body"), resolved_hlc = field_hlc(id, "resolved");
  (void)take_changed();
  Reply both = send_json("PATCH", target, R"({"body":" x ","resolved":true})");
  EXPECT_EQ(both.status, 200);
  EXPECT_EQ(both.body, answer);
  EXPECT_TRUE(take_changed());
  Json c = list(page)[0];
  EXPECT_EQ(c["body"], " x ");
  EXPECT_EQ(c["resolved"], true);
  EXPECT_NE(field_hlc(id, "body"), body_hlc);
  EXPECT_NE(field_hlc(id, "resolved"), resolved_hlc);
  // Each edited field gets its own clock value, unlike a creation, whose three fields share one.
  EXPECT_NE(field_hlc(id, "body"), field_hlc(id, "resolved"));
  // No length limit on edits.
  EXPECT_EQ(send_json("PATCH", target, R"({"body":")" + std::string(30000, 'b') + R"("})").status, 200);

  // Keys of other types are ignored; the request still succeeds and signals.
  body_hlc = field_hlc(id, "body");
  resolved_hlc = field_hlc(id, "resolved");
  // A resolved value that is not a boolean and a body that is not a string are skipped. None of
  // these requests changes a clock, yet each one still signals a change.
  for (const char* body : {R"({"resolved":"yes"})", R"({"body":5,"resolved":null})", "[]", "{}"}) {
    SCOPED_TRACE(body);
    Reply r = send_json("PATCH", target, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, answer);
    EXPECT_TRUE(take_changed());
  }
  EXPECT_EQ(field_hlc(id, "body"), body_hlc);
  EXPECT_EQ(field_hlc(id, "resolved"), resolved_hlc);

  // An id of no comment: answered as a success, the change recorded under it.
  Uuid nobody = Uuid::new_v4();
  // The edit writes its field row without checking that the comment exists.
  Reply unknown = send_json("PATCH", "/api/comments/" + nobody.to_string(), R"({"resolved":false})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_NE(field_hlc(nobody, "resolved"), "");
}

TEST_F(CommentsApi, DeleteHidesTheCommentAndAnswers204Again) {
  Uuid page = make_page("Notes");
  Uuid parent = created_id(post(page, R"({"body":"question"})"));
  Uuid reply = created_id(post(page, R"({"body":"answer","parent_id":")" + parent.to_string() + R"("})"));
  // Deleting twice shows the route answers 204 with no body and no content type even when the
  // comment is already deleted.
  for (int i = 0; i < 2; ++i) {
    Reply r = server.call("DELETE", "/api/comments/" + parent.to_string());
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.header("Content-Type").has_value());
  }
  Json left = list(page);
  ASSERT_EQ(left.size(), 1u);  // the reply stays listed
  EXPECT_EQ(left[0]["id"], reply.to_string());
  EXPECT_EQ(left[0]["parent_id"], parent.to_string());
  // Deletion sets the deleted flag instead of removing the row. A reply whose parent is deleted is
  // still listed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM comments WHERE deleted"), 1);  // the row stays
}

TEST_F(CommentsApi, ServerModeQueuesOneCreationAndFoldsAnUnsentBodyEdit) {
  set_server_mode();
  Uuid page = make_page("Notes");
  // Clears what making the page queued, so only the comment's entries are counted.
  sql("DELETE FROM outbox", {});
  Uuid id = created_id(post(page, R"({"body":"  hi  ","parent_id":7})"));
  auto queued = outbox_payloads();
  ASSERT_EQ(queued.size(), 1u);
  Json p = queued[0];
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // The payload keys come out in sorted order. A parent_id that is not a string is sent as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "comment_id", "id", "op", "page_id", "parent_id"}));
  EXPECT_EQ(p["op"], "comment.create");
  EXPECT_EQ(p["body"], "  hi  ");
  EXPECT_EQ(p["comment_id"], id.to_string());
  EXPECT_EQ(p["page_id"], page.to_string());
  EXPECT_TRUE(p["parent_id"].is_null());
  // The outbox row itself carries the op and the entity id with no field, and its id matches the
  // id in the payload.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE op='comment.create' AND field IS NULL AND entity_id='" +
                  id.to_string() + "' AND id='" + p["id"].get<std::string>() + "'"),
            1);

  // The creation is unsent: the edit folds into it.
  ASSERT_EQ(send_json("PATCH", "/api/comments/" + id.to_string(), R"({"body":"edited"})").status, 200);
  queued = outbox_payloads();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["body"], "edited");
  // comment.create has no clocks: the server stamps the body itself.
  EXPECT_FALSE(queued[0].contains("clocks")) << queued[0].dump();

  // Once it is sent, an edit is a change of its own.
  sql("UPDATE outbox SET sent=1", {});
  // With the creation marked as sent, the next edit and the deletion each append an entry of their
  // own after it.
  ASSERT_EQ(send_json("PATCH", "/api/comments/" + id.to_string(), R"({"body":"again"})").status, 200);
  ASSERT_EQ(server.call("DELETE", "/api/comments/" + id.to_string()).status, 204);
  queued = outbox_payloads();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[1]["op"], "comment.update");
  EXPECT_EQ(queued[1]["body"], "again");
  EXPECT_EQ(queued[2]["op"], "comment.delete");
}

TEST_F(CommentsApi, AFailedCreationLeavesNothingBehind) {
  set_server_mode();
  Uuid page = make_page("Notes");
  // The outbox refuses the entry: the comment, its fields and its log entry
  // must go with it.
  sql("CREATE TRIGGER refuse_outbox BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'refused'); END", {});
  // The trigger aborts every insert into the outbox, so the whole creation has to roll back as one
  // transaction.
  auto before = footprint();
  (void)take_changed();
  Reply r = post(page, R"({"body":"hi"})");
  EXPECT_EQ(r.status, 500);
  // The storage failure becomes a 500 whose message starts with the local storage prefix and goes
  // on with the database's own text.
  EXPECT_EQ(body_json(r)["error"].get<std::string>().rfind("Internal error: local storage: ", 0), 0u) << r.body;
  EXPECT_EQ(footprint(), before);
  EXPECT_FALSE(take_changed());
  EXPECT_EQ(list(page), Json::array());
}

}  // namespace
}  // namespace brantle::testing
