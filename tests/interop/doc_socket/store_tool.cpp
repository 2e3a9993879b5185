// A second door into a workspace database for the document-socket tests:
// what the pages API or the sync cycle would do to the store, done from the
// test while brantle-headless serves the same database.
//
//   store_tool <data dir> create [title]        prints the new page's id
//   store_tool <data dir> permission <id> <n>
//   store_tool <data dir> trash <id>
//   store_tool <data dir> connect               switches to server mode
//   store_tool <data dir> state <id>            base64 of the stored state, or "none"
//   store_tool <data dir> text <id>
//   store_tool <data dir> log-rows <id>         updates saved and not yet compacted
//   store_tool <data dir> updated-at <id>
//   store_tool <data dir> doc-ops               JSON lines: the outbox's document operations
//   store_tool <data dir> store-update <id> <base64 update, or @file holding it>
//                                               merges a server update as the sync cycle stores it

#include <cstdio>
#include <fstream>
#include <iterator>
#include <iostream>
#include <string>

#include "brantle-core/common/base64.h"
#include "brantle-core/store/page_docs.h"
#include "brantle-core/store/store_internal.h"

using namespace brantle;

namespace {

int die(const std::string& m) {
  std::fprintf(stderr, "store_tool: %s\n", m.c_str());
  return 1;
}

Uuid page_arg(const char* text) {
  auto id = Uuid::parse(text);
  if (!id) {
    std::fprintf(stderr, "store_tool: not a UUID: %s\n", text);
    std::exit(2);
  }
  return *id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return die("usage: store_tool <data dir> <command> ...");
  auto opened = open_store(std::filesystem::path(argv[1]) / "workspace.db");
  if (!opened) return die(opened.error().text());
  Store& store = **opened;
  const std::string cmd = argv[2];

  if (cmd == "create") {
    auto id = store.create_page(std::nullopt, argc > 3 ? argv[3] : "Doc");
    if (!id) return die(id.error().text());
    std::cout << id_text(*id) << "\n";
  } else if (cmd == "permission" && argc == 5) {
    Uuid id = page_arg(argv[3]);
    auto r = store::write(store, [&](store::Connection& c) -> CoreResult<void> {
      auto x = c.execute("UPDATE pages SET permission=?2 WHERE id=?1", {id_text(id), std::stoll(argv[4])});
      if (!x) return fail(x.error());
      return {};
    });
    if (!r) return die(r.error().text());
  } else if (cmd == "trash" && argc == 4) {
    if (auto r = store.trash_page(page_arg(argv[3])); !r) return die(r.error().text());
  } else if (cmd == "connect") {
    auto r = store.connect_to_server("http://127.0.0.1:9", Uuid::new_v4(), "Tester", std::nullopt);
    if (!r) return die(r.error().text());
  } else if (cmd == "state" && argc == 4) {
    auto s = store.page_doc_state(page_arg(argv[3]));
    if (!s) return die(s.error().text());
    std::cout << (*s ? base64_encode(**s) : std::string("none")) << "\n";
  } else if (cmd == "text" && argc == 4) {
    auto t = store.page_doc_text(page_arg(argv[3]));
    if (!t) return die(t.error().text());
    std::cout << *t;
  } else if (cmd == "log-rows" && argc == 4) {
    Uuid id = page_arg(argv[3]);
    auto v = store::read(store, [&](store::Connection& c) {
      return c.query_value("SELECT count(*) FROM page_doc_log WHERE page_id=?1", {id_text(id)});
    });
    if (!v || !*v) return die("no count");
    std::cout << std::get<std::int64_t>(**v) << "\n";
  } else if (cmd == "updated-at" && argc == 4) {
    Uuid id = page_arg(argv[3]);
    auto v = store::read(store, [&](store::Connection& c) {
      return c.query_value("SELECT updated_at FROM pages WHERE id=?1", {id_text(id)});
    });
    if (!v || !*v) return die("no page");
    std::cout << std::get<std::int64_t>(**v) << "\n";
  } else if (cmd == "doc-ops") {
    auto r = store::read(store, [&](store::Connection& c) -> CoreResult<void> {
      auto st = c.prepare("SELECT op,entity_id,sent,payload FROM outbox WHERE field='doc' ORDER BY seq");
      if (!st) return fail(st.error());
      for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        Json line = Json::object();
        line["op"] = st->column_text(0);
        line["entity_id"] = st->column_text(1);
        line["sent"] = st->column_int64(2);
        line["payload"] = st->column_text(3);
        std::cout << json_dump(line) << "\n";
      }
      return {};
    });
    if (!r) return die(r.error().text());
  } else if (cmd == "store-update" && argc == 5) {
    Uuid id = page_arg(argv[3]);
    // "@file" reads the base64 text from a file (large documents).
    std::string b64 = argv[4];
    if (!b64.empty() && b64[0] == '@') {
      std::ifstream in(b64.substr(1), std::ios::binary);
      b64.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto update = base64_decode(b64);
    if (!update) return die("bad base64");
    auto r = store::write(store, [&](store::Connection& c) -> CoreResult<void> {
      auto st = c.query_value("SELECT state FROM page_docs WHERE page_id=?1", {id_text(id)});
      if (!st) return fail(st.error());
      if (!*st) return fail(CoreError::not_found("no document"));
      auto merged = merge_doc_update(std::get<store::Blob>(**st).bytes, *update);
      if (!merged) return fail(merged.error());
      auto text = doc_plain_text(*merged);
      if (!text) return fail(text.error());
      auto w = c.execute("UPDATE page_docs SET state=?2,text=?3 WHERE page_id=?1",
                         {id_text(id), store::Blob{*merged}, *text});
      if (!w) return fail(w.error());
      return {};
    });
    if (!r) return die(r.error().text());
  } else {
    return die("unknown command " + cmd);
  }
  return 0;
}
