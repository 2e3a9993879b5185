// Comments: creation with its three fields in one transaction, and the local
// edits of body, resolved flag and deletion through the field path.

#include <string>

#include "brantle-core/common/unicode_text.h"
#include "brantle-core/store/fields.h"
#include "brantle-core/store/ids.h"
#include "brantle-core/store/local_edits.h"
#include "brantle-core/store/outbox.h"
#include "brantle-core/store/store_internal.h"

namespace brantle {

namespace {

// Counted on the text as sent, before any trimming.
constexpr std::size_t kCommentBodyMax = 20000;

}  // namespace

CoreResult<Uuid> Store::create_comment(const Uuid& page_id, const std::optional<Uuid>& parent_id,
                                       std::string_view body) {
  // Checked before the transaction: a refused text writes nothing.
  if (trim_white_space(body).empty() || body.size() > kCommentBodyMax) {
    return fail(CoreError::invalid_input("a comment needs 1 to 20000 bytes of text"));
  }
  // Each step returns its error at once, so nothing after a failed step runs.
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<Uuid> {
    // Permission is checked at the comment level before an id or a clock value is spent.
    if (auto r = store::check_page_writable(conn, page_id, store::kCommentLevel); !r) return fail(r.error());
    Uuid id = Uuid::new_v4();
    // The tick saves its value under meta "hlc" on this same connection. That one value then
    // stamps all three fields below.
    auto hlc = clock_.tick(conn);
    if (!hlc) return fail(hlc.error());
    // A missing "user_name" is stored as "Me".
    auto user_name = store::get_meta(conn, "user_name");
    if (!user_name) return fail(user_name.error());
    auto user_id = store::get_meta(conn, "user_id");
    if (!user_id) return fail(user_id.error());

    // Turns a missing value into SQL NULL (std::monostate). Both a top-level comment and a store
    // without "user_id" therefore store NULL.
    auto optional_text = [](const std::optional<std::string>& t) {
      return t ? store::SqlValue(*t) : store::SqlValue(std::monostate{});
    };
    std::optional<std::string> parent_text;
    if (parent_id) parent_text = id_text(*parent_id);
    // created_at is the wall clock, not the clock value: it is what people read.
    auto ins = conn.execute(
        "INSERT INTO comments(id,page_id,parent_id,author_id,author_name,body,created_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7)",
        {id_text(id), id_text(page_id), optional_text(parent_text), optional_text(*user_id),
         user_name->value_or("Me"), std::string(body), conn.now_ms()});
    if (!ins) return fail(ins.error());
    Json text = std::string(body);
    // The fields start as the given body, resolved false and deleted false. The set and delete
    // methods below edit these same three field names.
    if (auto r = store::write_field(conn, id, "body", text, *hlc, false); !r) return fail(r.error());
    if (auto r = store::write_field(conn, id, "resolved", Json(false), *hlc, false); !r) return fail(r.error());
    if (auto r = store::write_field(conn, id, "deleted", Json(false), *hlc, false); !r) return fail(r.error());
    if (auto r = store::touch_log(conn, EntityKind::Comment, id); !r) return fail(r.error());

    // An outbox operation is queued only in server mode. It carries the ids, the parent (null for
    // a top-level comment) and the body, but not the two flags.
    auto server = store::is_server_mode(conn);
    if (!server) return fail(server.error());
    if (*server) {
      Json payload = Json::object();
      payload["op"] = "comment.create";
      payload["comment_id"] = id_text(id);
      payload["page_id"] = id_text(page_id);
      payload["parent_id"] = parent_text ? Json(*parent_text) : Json(nullptr);
      // text is moved only here, after write_field has used it for the last time.
      payload["body"] = std::move(text);
      if (auto r = store::insert_outbox_op(conn, id, std::nullopt, std::move(payload)); !r) return fail(r.error());
    }
    return id;
  });
}

// Each edit is its own write that passes the new field value to apply_local_edit with this store's
// clock. delete_comment is the same kind of edit, applied to the "deleted" field.
CoreResult<void> Store::set_comment_body(const Uuid& comment_id, std::string_view body) {
  return store::write(*this, [&](store::Connection& conn) {
    return store::apply_local_edit(clock_, conn, EntityKind::Comment, comment_id, "body", Json(std::string(body)));
  });
}

CoreResult<void> Store::set_comment_resolved(const Uuid& comment_id, bool resolved) {
  return store::write(*this, [&](store::Connection& conn) {
    return store::apply_local_edit(clock_, conn, EntityKind::Comment, comment_id, "resolved", Json(resolved));
  });
}

CoreResult<void> Store::delete_comment(const Uuid& comment_id) {
  return store::write(*this, [&](store::Connection& conn) {
    return store::apply_local_edit(clock_, conn, EntityKind::Comment, comment_id, "deleted", Json(true));
  });
}

}  // namespace brantle
