// The page-document rooms (registry and broadcast channel) on a real store,
// and the socket paths that need the server's own state in hand: the reset
// of a room, publishing stored content, and the join-then-read order of the
// upgrade.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/documents/rooms.h"
#include "brantle-core/store/page_docs.h"
#include "brantle-core/store/store_internal.h"
#include "local/support.h"
#include "support/temp_dir.h"
#include "support/yjs_updates.h"

namespace brantle::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using local::DocEvent;
using local::DocReceiver;
using local::DocSender;

// A WebSocket client of the document socket, blocking.
class WsClient {
 public:
  WsClient(TestServer& srv, const Uuid& page) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), srv.port());
    ws_.next_layer().connect(ep);
    std::string cookie = srv.cookie();
    ws_.set_option(websocket::stream_base::decorator(
        [cookie](websocket::request_type& req) { req.set(beast::http::field::cookie, cookie); }));
    ws_.handshake("127.0.0.1:" + std::to_string(srv.port()), "/api/pages/" + id_text(page) + "/sync");
  }

  struct Message {
    bool binary = false;
    std::string data;
    beast::error_code ec;
  };

  Message read() {
    beast::flat_buffer buf;
    Message m;
    ws_.read(buf, m.ec);
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(buf.data());
    return m;
  }

  std::vector<std::uint8_t> read_binary() {
    auto m = read();
    EXPECT_FALSE(m.ec) << m.ec.message();
    EXPECT_TRUE(m.binary) << m.data;
    return {m.data.begin(), m.data.end()};
  }

  void send_binary(const std::vector<std::uint8_t>& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }

  websocket::stream<asio::ip::tcp::socket>& ws() { return ws_; }

 private:
  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_{ioc_};
};

Uuid new_page(TestServer& srv) {
  auto id = srv.state().store->create_page(std::nullopt, "Doc");
  EXPECT_TRUE(id);
  return *id;
}

std::vector<std::uint8_t> stored(TestServer& srv, const Uuid& id) {
  auto s = srv.state().store->page_doc_state(id);
  EXPECT_TRUE(s && *s);
  return s && *s ? **s : std::vector<std::uint8_t>{};
}

// Joins the page's room as a session opening it does: the page's epoch, its
// stored state and the store's document version at that moment.
local::RoomMembership join_stored(TestServer& srv, const Uuid& id) {
  auto& st = srv.state();
  return st.rooms.join(id, local::page_epoch(**st.store->get_page(id)), stored(srv, id), st.store->doc_version());
}

// Stores an update the way the sync cycle does: into the store only.
void store_behind_the_room(TestServer& srv, const Uuid& id, const std::vector<std::uint8_t>& update) {
  auto merged = merge_doc_update(stored(srv, id), update);
  ASSERT_TRUE(merged);
  auto r = store::write(*srv.state().store, [&](store::Connection& c) -> CoreResult<std::int64_t> {
    return c.execute("UPDATE page_docs SET state=?2 WHERE page_id=?1", {id_text(id), store::Blob{*merged}});
  });
  ASSERT_TRUE(r);
}

std::string text_of(const std::vector<std::uint8_t>& state) {
  auto t = doc_plain_text(state);
  return t ? *t : "<undecodable>";
}

const DocEvent* event_of(const DocReceiver::Result& r) { return std::get_if<DocEvent>(&r); }

// Saves through the room as a session does, committing on this thread.
bool room_save(local::RoomDoc& doc, Store& store, std::vector<std::uint8_t> update, const Uuid& origin) {
  auto ticket = std::make_shared<local::SaveTicket>();
  if (doc.submit(local::PendingSave{std::move(update), origin, ticket})) doc.drain(store);
  return ticket->outcome().value_or(false);
}

TEST(DocChannel, KeepsTheLast256ForALaggingReceiverAndTellsHowManyWereLost) {
  DocSender tx = DocSender::make_channel(local::kRoomChannelCapacity);
  EXPECT_FALSE(tx.send(DocEvent::reset()));  // nobody listens: dropped
  DocReceiver rx = tx.subscribe();
  DocReceiver late;
  for (int i = 0; i < 300; ++i) {
    if (i == 100) late = tx.subscribe();
    EXPECT_TRUE(tx.send(DocEvent::make_update({static_cast<std::uint8_t>(i)}, Uuid::nil())));
  }
  auto first = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<DocReceiver::Lagged>(first));
  EXPECT_EQ(std::get<DocReceiver::Lagged>(first).missed, 44u);
  for (int i = 44; i < 300; ++i) {
    auto r = rx.try_recv();
    ASSERT_TRUE(event_of(r)) << i;
    EXPECT_EQ((*event_of(r)->update)[0], static_cast<std::uint8_t>(i));
  }
  EXPECT_TRUE(std::holds_alternative<DocReceiver::Empty>(rx.try_recv()));
  // Subscribed at event 100: it sees from there on, and 200 is within reach.
  auto r = late.try_recv();
  ASSERT_TRUE(event_of(r));
  EXPECT_EQ((*event_of(r)->update)[0], 100);
  EXPECT_EQ(tx.receiver_count(), 2u);
  late = DocReceiver();
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Rooms, JoinSharesOneRoomAndDropsRoomsWithoutReceivers) {
  TestServer srv;
  auto& st = srv.state();
  Uuid a = new_page(srv), b = new_page(srv);
  auto first = st.rooms.join(a, "e1", stored(srv, a));
  auto sv = st.rooms.find(a)->doc->state_vector();
  EXPECT_EQ(sv, *doc_state_vector(stored(srv, a)));
  // A second join keeps the room's epoch and vector, whatever it is given.
  auto second = st.rooms.join(a, "e2", paragraphs_update(5, {"x"}));
  EXPECT_EQ(st.rooms.find(a)->epoch, "e1");
  EXPECT_EQ(st.rooms.find(a)->doc->state_vector(), sv);
  EXPECT_TRUE(first.sender.send(DocEvent::reset()));
  EXPECT_TRUE(event_of(second.receiver.try_recv()));

  // Undecodable state: the room starts with an empty vector.
  auto other = st.rooms.join(b, "e", std::vector<std::uint8_t>{0xff, 0xff});
  EXPECT_TRUE(st.rooms.find(b)->doc->state_vector().empty());

  // Rooms stay after their sessions left, until the next join of any page.
  first = {};
  second = {};
  EXPECT_TRUE(st.rooms.find(a).has_value());
  auto again = st.rooms.join(b, "e", stored(srv, b));
  EXPECT_FALSE(st.rooms.find(a).has_value());
  EXPECT_TRUE(st.rooms.find(b).has_value());
}

TEST(Rooms, ASaveRelaysWhatTheRoomHasNotSeenBeforeItsOwnUpdate) {
  TestServer srv;
  auto& st = srv.state();
  Uuid page = new_page(srv);
  auto member = join_stored(srv, page);
  const Uuid session = Uuid::new_v4();

  // A save with nothing unseen before it: only its own update is relayed.
  auto u1 = paragraphs_update(11, {"mine"});
  ASSERT_TRUE(room_save(*member.doc, *st.store, u1, session));
  auto own = member.receiver.try_recv();
  ASSERT_TRUE(event_of(own));
  EXPECT_EQ(event_of(own)->origin, session);
  EXPECT_EQ(*event_of(own)->update, u1);
  EXPECT_TRUE(std::holds_alternative<DocReceiver::Empty>(member.receiver.try_recv()));
  EXPECT_EQ(st.rooms.find(page)->doc->state_vector(), *doc_state_vector(stored(srv, page)));

  // Server content stored but not yet published, then a save: the content
  // is relayed first with the nil origin, and the save keeps it.
  store_behind_the_room(srv, page, paragraphs_update(22, {"server"}));
  ASSERT_TRUE(room_save(*member.doc, *st.store, paragraphs_update(33, {"later"}), session));
  auto r = member.receiver.try_recv();
  ASSERT_TRUE(event_of(r));
  EXPECT_EQ(event_of(r)->origin, Uuid::nil());
  auto relayed = merge_doc_update(*merge_doc_update(empty_doc_state(), u1), *event_of(r)->update);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(text_of(*relayed), "mine\nserver");
  own = member.receiver.try_recv();
  ASSERT_TRUE(event_of(own));
  EXPECT_EQ(event_of(own)->origin, session);
  EXPECT_EQ(text_of(stored(srv, page)), "mine\nserver\nlater");
  EXPECT_EQ(st.rooms.find(page)->doc->state_vector(), *doc_state_vector(stored(srv, page)));
  // publish then finds nothing new.
  st.rooms.publish(*st.store);
  EXPECT_TRUE(std::holds_alternative<DocReceiver::Empty>(member.receiver.try_recv()));

  // An update that does not decode fails alone; the document stays as stored.
  EXPECT_FALSE(room_save(*member.doc, *st.store, {0xff, 0x01, 0x02}, session));
  EXPECT_TRUE(std::holds_alternative<DocReceiver::Empty>(member.receiver.try_recv()));
  EXPECT_EQ(text_of(*member.doc->encode_state()), "mine\nserver\nlater");
}

// publish() skips decoding a stored document whose bytes the room was last
// found to hold; a save through a session or content stored behind the room
// must never be taken for "nothing new".
TEST(Rooms, PublishAfterSavesAndStoredContentStillRelaysEverything) {
  TestServer srv;
  auto& st = srv.state();
  Uuid page = new_page(srv);
  auto member = st.rooms.join(page, local::page_epoch(**st.store->get_page(page)), stored(srv, page));
  for (int round = 0; round < 3; ++round) {
    st.rooms.publish(*st.store);
    EXPECT_TRUE(std::holds_alternative<DocReceiver::Empty>(member.receiver.try_recv()));

    // A session's save: the room already has it (its own relay aside).
    ASSERT_TRUE(room_save(*member.doc, *st.store, paragraphs_update(40 + round, {"typed"}), Uuid::new_v4()));
    auto own = member.receiver.try_recv();
    ASSERT_TRUE(event_of(own));
    EXPECT_NE(event_of(own)->origin, Uuid::nil());
    st.rooms.publish(*st.store);
    EXPECT_TRUE(std::holds_alternative<DocReceiver::Empty>(member.receiver.try_recv()));

    // Stored behind the room: relayed once.
    store_behind_the_room(srv, page, paragraphs_update(60 + round, {"behind"}));
    st.rooms.publish(*st.store);
    auto r = member.receiver.try_recv();
    ASSERT_TRUE(event_of(r)) << round;
    EXPECT_EQ(event_of(r)->kind, DocEvent::Kind::Update);
    EXPECT_EQ(st.rooms.find(page)->doc->state_vector(), *doc_state_vector(stored(srv, page)));
  }
}

TEST(Rooms, PublishRelaysNewsAndResetsRoomsThatNoLongerMatch) {
  TestServer srv;
  auto& st = srv.state();
  Uuid same = new_page(srv), trashed = new_page(srv), epoch = new_page(srv), no_doc = new_page(srv);
  std::map<Uuid, local::RoomMembership> members;
  for (const Uuid& id : {same, trashed, epoch, no_doc}) {
    auto page = st.store->get_page(id);
    members[id] = st.rooms.join(id, local::page_epoch(**page), stored(srv, id));
  }
  st.rooms.publish(*st.store);  // all in line: nothing
  for (auto& [id, m] : members) EXPECT_TRUE(std::holds_alternative<DocReceiver::Empty>(m.receiver.try_recv()));

  store_behind_the_room(srv, same, paragraphs_update(9, {"news"}));
  ASSERT_TRUE(st.store->trash_page(trashed));
  auto r = store::write(*st.store, [&](store::Connection& c) -> CoreResult<std::int64_t> {
    auto x = c.execute("UPDATE pages SET epoch='new' WHERE id=?1", {id_text(epoch)});
    if (!x) return x;
    return c.execute("DELETE FROM page_docs WHERE page_id=?1", {id_text(no_doc)});
  });
  ASSERT_TRUE(r);
  ASSERT_NE(local::page_epoch(**st.store->get_page(epoch)), st.rooms.find(epoch)->epoch);

  st.rooms.publish(*st.store);
  auto news = members[same].receiver.try_recv();
  ASSERT_TRUE(event_of(news));
  EXPECT_EQ(event_of(news)->kind, DocEvent::Kind::Update);
  EXPECT_EQ(event_of(news)->origin, Uuid::nil());
  EXPECT_EQ(st.rooms.find(same)->doc->state_vector(), *doc_state_vector(stored(srv, same)));
  for (const Uuid& id : {trashed, epoch, no_doc}) {
    auto e = members[id].receiver.try_recv();
    ASSERT_TRUE(event_of(e));
    EXPECT_EQ(event_of(e)->kind, DocEvent::Kind::Reset);
    EXPECT_FALSE(st.rooms.find(id).has_value());
  }
  st.rooms.publish(*st.store);
  EXPECT_TRUE(std::holds_alternative<DocReceiver::Empty>(members[same].receiver.try_recv()));
}

TEST(DocSocket, ResetRoomSendsResetAndDropsTheConnectionWithoutAClose) {
  TestServer srv;
  Uuid page = new_page(srv);
  WsClient a(srv, page);
  EXPECT_EQ(a.read_binary(), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(a.read().data, R"({"peers":[],"type":"presence"})");
  ASSERT_TRUE(srv.state().store->trash_page(page));
  srv.state().rooms.reset(page);
  srv.state().rooms.reset(page);  // no room any more: nothing
  auto m = a.read();
  ASSERT_FALSE(m.ec) << m.ec.message();
  EXPECT_EQ(m.data, R"({"type":"reset"})");
  auto end = a.read();
  EXPECT_TRUE(end.ec);
  EXPECT_NE(end.ec, websocket::error::closed);  // no close frame came
}

TEST(DocSocket, PublishedStoredContentReachesOpenEditors) {
  TestServer srv;
  Uuid page = new_page(srv);
  WsClient a(srv, page);
  a.read_binary();
  a.read();
  auto update = paragraphs_update(4, {"from the server"});
  store_behind_the_room(srv, page, update);
  srv.state().rooms.publish(*srv.state().store);
  auto got = a.read_binary();
  auto doc = merge_doc_update(empty_doc_state(), got);
  ASSERT_TRUE(doc);
  EXPECT_EQ(text_of(*doc), "from the server");
}

// A stored change that only deletes adds no struct: the state vector alone
// would call it nothing new, and open editors would keep the deleted text.
TEST(DocSocket, PublishedDeletionsReachOpenEditors) {
  TestServer srv;
  Uuid page = new_page(srv);
  store_behind_the_room(srv, page, paragraphs_update(9, {"gone"}));
  WsClient a(srv, page);
  auto first = a.read_binary();
  a.read();
  EXPECT_EQ(text_of(first), "gone");
  // No structs; deletes client 9's clocks 2 to 5 (the four characters).
  store_behind_the_room(srv, page, {0x00, 0x01, 0x09, 0x01, 0x02, 0x04});
  ASSERT_EQ(text_of(stored(srv, page)), "");
  srv.state().rooms.publish(*srv.state().store);
  auto got = merge_doc_update(first, a.read_binary());
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(*got), "");
}

// An update stored while a new session is joining (after the page checks,
// before the join) must still reach that session.
TEST(DocSocket, TheFirstMessageHoldsWhatWasSavedWhileJoining) {
  TestServer srv;
  Uuid page = new_page(srv);
  WsClient warm(srv, page);  // the room exists already
  warm.read_binary();
  warm.read();
  std::future<std::vector<std::uint8_t>> first;
  srv.state().rooms.with([&](local::Rooms::Map&) {
    first = std::async(std::launch::async, [&] {
      WsClient b(srv, page);
      return b.read_binary();
    });
    // Let the upgrade run up to the join, which waits for the registry.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Saved and published elsewhere before the new session subscribed.
    auto saved = srv.state().store->save_doc_update(page, paragraphs_update(6, {"meanwhile"}));
    ASSERT_TRUE(saved);
  });
  auto state = first.get();
  EXPECT_EQ(text_of(state), "meanwhile");
}

TEST(DocSocket, ALaggingSessionGetsTheWholeDocumentOnceThenTheKeptEvents) {
  TestServer srv;
  Uuid page = new_page(srv);
  WsClient slow(srv, page);
  slow.read_binary();
  slow.read();
  auto content = paragraphs_update(8, {"whole"});
  auto saved = srv.state().store->save_doc_update(page, content);
  ASSERT_TRUE(saved);
  {
    // While the session is stuck in a save (the store is busy), 300 events
    // reach its room.
    std::promise<void> release;
    auto blocker = std::async(std::launch::async, [&] {
      store::read(*srv.state().store, [&](store::Connection&) {
        release.get_future().wait();
        return 0;
      });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    slow.send_binary(paragraphs_update(99, {"slow"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    DocSender tx = srv.state().rooms.find(page)->events;
    for (int i = 0; i < 300; ++i) tx.send(DocEvent::make_update({static_cast<std::uint8_t>(i)}, Uuid::nil()));
    release.set_value();
  }
  // 302 events in all: the 300, the stored content the room had not seen
  // (relayed by the save), the session's own update (skipped); 256 kept.
  auto whole = slow.read_binary();
  EXPECT_EQ(text_of(whole), "whole\nslow");
  for (int i = 46; i < 300; ++i) {
    auto m = slow.read_binary();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], static_cast<std::uint8_t>(i));
  }
  auto relayed = merge_doc_update(empty_doc_state(), slow.read_binary());
  ASSERT_TRUE(relayed);
  EXPECT_EQ(text_of(*relayed), "whole");
}

// Saves of two rooms from several threads at once, each thread committing
// whatever waited when it found no commit running (as the blocking pool
// does): every update is stored, relayed once and acknowledged.
TEST(Rooms, GroupCommitsOfTwoRoomsUnderConcurrencyKeepEveryUpdate) {
  TestServer srv;
  auto& st = srv.state();
  constexpr int kThreads = 4, kEach = 25;
  const Uuid pages[2] = {new_page(srv), new_page(srv)};
  std::vector<local::RoomMembership> members;
  for (const Uuid& p : pages) {
    members.push_back(join_stored(srv, p));
  }
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int room = 0; room < 2; ++room) {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, room, t] {
        const Uuid origin = Uuid::new_v4();
        for (int i = 0; i < kEach; ++i) {
          const std::uint64_t client = 1000 + (room * kThreads + t) * kEach + i;
          auto ticket = std::make_shared<local::SaveTicket>();
          auto update = paragraphs_update(client, {"u" + std::to_string(client)});
          if (members[room].doc->submit(local::PendingSave{std::move(update), origin, ticket})) {
            members[room].doc->drain(*st.store);
          }
          while (!ticket->outcome()) std::this_thread::yield();
          if (!*ticket->outcome()) ++failed;
        }
      });
    }
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  for (int room = 0; room < 2; ++room) {
    auto text = text_of(stored(srv, pages[room]));
    std::set<std::string> lines;
    for (std::size_t at = 0; at <= text.size();) {
      auto end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      lines.insert(text.substr(at, end - at));
      at = end + 1;
    }
    std::set<std::string> want;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kEach; ++i) want.insert("u" + std::to_string(1000 + (room * kThreads + t) * kEach + i));
    }
    EXPECT_EQ(lines, want) << room;
    EXPECT_EQ(text_of(*members[room].doc->encode_state()), text);
    int relayed = 0;
    for (auto r = members[room].receiver.try_recv(); !std::holds_alternative<DocReceiver::Empty>(r);
         r = members[room].receiver.try_recv()) {
      ASSERT_TRUE(event_of(r));
      EXPECT_EQ(event_of(r)->kind, DocEvent::Kind::Update);
      ++relayed;
    }
    EXPECT_EQ(relayed, kThreads * kEach);
  }
}

// Flushes and waits for the acknowledgement: every earlier update is saved.
void flush(WsClient& c) {
  const std::string rid = Uuid::new_v4().to_string();
  c.send_text(R"({"type":"flush","request_id":")" + rid + R"("})");
  for (;;) {
    auto m = c.read();
    ASSERT_FALSE(m.ec) << m.ec.message();
    if (!m.binary && m.data.find(rid) != std::string::npos) return;
  }
}

TEST(DocSocket, AnUpdateSavedThroughTheRoomIsStoredAcrossARestart) {
  TempDir dir;
  Uuid page;
  {
    TestServer srv(dir.path());
    page = new_page(srv);
    WsClient a(srv, page), b(srv, page);
    for (WsClient* c : {&a, &b}) {
      c->read_binary();
      c->read();
    }
    a.send_binary(paragraphs_update(5, {"kept"}));
    flush(a);
    auto relayed = merge_doc_update(empty_doc_state(), b.read_binary());
    ASSERT_TRUE(relayed);
    EXPECT_EQ(text_of(*relayed), "kept");
  }
  TestServer again(dir.path());
  EXPECT_EQ(text_of(stored(again, page)), "kept");
  EXPECT_EQ(*again.state().store->page_doc_text(page), "kept");
  WsClient c(again, page);
  EXPECT_EQ(text_of(c.read_binary()), "kept");
}

// Content the sync cycle stored, once published, is part of the room's
// document: the room's next save writes it back with the editor's update
// rather than over it.
TEST(DocSocket, PublishedServerContentIsInTheRoomsDocumentAndSurvivesTheNextSave) {
  TestServer srv;
  auto& st = srv.state();
  Uuid page = new_page(srv);
  WsClient a(srv, page), b(srv, page);
  for (WsClient* c : {&a, &b}) {
    c->read_binary();
    c->read();
  }
  a.send_binary(paragraphs_update(3, {"local"}));
  flush(a);
  EXPECT_EQ(text_of(*merge_doc_update(empty_doc_state(), b.read_binary())), "local");

  store_behind_the_room(srv, page, paragraphs_update(4, {"server"}));
  st.rooms.publish(*st.store);
  for (WsClient* c : {&a, &b}) {
    auto got = merge_doc_update(*merge_doc_update(empty_doc_state(), paragraphs_update(3, {"local"})), c->read_binary());
    ASSERT_TRUE(got);
    EXPECT_EQ(text_of(*got), "local\nserver");
  }
  EXPECT_EQ(text_of(*st.rooms.find(page)->doc->encode_state()), "local\nserver");

  b.send_binary(paragraphs_update(6, {"after"}));
  flush(b);
  EXPECT_EQ(text_of(stored(srv, page)), "local\nserver\nafter");
  EXPECT_EQ(*st.store->page_doc_text(page), "local\nserver\nafter");
}

TEST(DocSocket, ATrashResetWithSessionsOpenKeepsWhatWasSavedForTheNextRoom) {
  TestServer srv;
  Uuid page = new_page(srv);
  WsClient a(srv, page), b(srv, page);
  for (WsClient* c : {&a, &b}) {
    c->read_binary();
    c->read();
  }
  a.send_binary(paragraphs_update(7, {"before trash"}));
  flush(a);
  ASSERT_EQ(srv.call("DELETE", "/api/pages/" + id_text(page)).status, 204);
  for (WsClient* c : {&a, &b}) {
    std::string last;
    for (auto m = c->read(); !m.ec; m = c->read()) last = m.data;
    EXPECT_EQ(last, R"({"type":"reset"})");
  }
  EXPECT_FALSE(srv.state().rooms.find(page).has_value());
  ASSERT_EQ(srv.call("POST", "/api/pages/" + id_text(page) + "/restore").status, 200);

  WsClient c(srv, page);
  EXPECT_EQ(text_of(c.read_binary()), "before trash");
  c.read();
  c.send_binary(paragraphs_update(8, {"after restore"}));
  flush(c);
  EXPECT_EQ(text_of(stored(srv, page)), "before trash\nafter restore");
}


// ---- The page's update log behind the rooms

std::int64_t log_rows(Store& store, const Uuid& page) {
  auto n = store::read(store, [&](store::Connection& c) {
    return c.query_value("SELECT count(*) FROM page_doc_log WHERE page_id=?1", {id_text(page)});
  });
  return n && *n ? std::get<std::int64_t>(**n) : -1;
}

std::string stored_text_column(Store& store, const Uuid& page) {
  auto t = store::read(store, [&](store::Connection& c) {
    return c.query_value("SELECT text FROM page_docs WHERE page_id=?1", {id_text(page)});
  });
  return t && *t ? std::get<std::string>(**t) : "<none>";
}

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Saves land in the log at once (the page read shows them), and an idle
// room folds them into the stored state while its session stays open.
TEST(RoomLogs, AnIdleRoomIsCompactedWhileItsSessionStaysOpen) {
  TestServer srv;
  Store& store = *srv.state().store;
  Uuid page = new_page(srv);
  WsClient a(srv, page);
  a.read_binary();
  a.read();
  for (const char* text : {"first", "second"}) {
    a.send_binary(paragraphs_update(text[0] == 'f' ? 21 : 22, {text}));
    flush(a);
    auto r = srv.call("GET", "/api/pages/" + id_text(page));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(text), std::string::npos) << r.body;
    ASSERT_TRUE(eventually([&] { return log_rows(store, page) == 0; }));
    EXPECT_NE(stored_text_column(store, page).find(text), std::string::npos);
  }
  EXPECT_EQ(text_of(stored(srv, page)), "first\nsecond");
}

// The last session out hands the room's logged saves to the compaction.
TEST(RoomLogs, ADroppedRoomWithLoggedSavesIsRetiredForCompaction) {
  TestServer srv;
  auto& st = srv.state();
  Uuid page = new_page(srv);
  auto member = join_stored(srv, page);
  ASSERT_TRUE(room_save(*member.doc, *st.store, paragraphs_update(5, {"logged"}), Uuid::new_v4()));
  std::shared_ptr<local::RoomDoc> doc = member.doc;
  member = {};
  st.rooms.leave(page);
  EXPECT_FALSE(st.rooms.find(page).has_value());
  // The compaction task may have taken it already; either way it is folded.
  auto retired = st.rooms.take_retired();
  for (auto& d : retired) EXPECT_TRUE(d->compact(*st.store));
  ASSERT_TRUE(eventually([&] { return log_rows(*st.store, page) == 0; }));
  EXPECT_EQ(stored_text_column(*st.store, page), "logged");
  EXPECT_FALSE(doc->has_log());
}

// Past the bound a room's log is due for compaction at once, not after the
// room went idle; the commits themselves no longer compact (the compaction
// task does, off the room's commits, which go on).
TEST(RoomLogs, ARoomsLogIsDueAtOnceWhenItPassesTheBound) {
  TestServer srv;
  auto& st = srv.state();
  Uuid page = new_page(srv);
  // A document outside the registry: the compaction task does not see it.
  auto doc = std::make_shared<local::RoomDoc>(page, local::page_epoch(**st.store->get_page(page)), stored(srv, page),
                                              st.store->doc_version(), DocSender::make_channel(8));
  const Uuid origin = Uuid::new_v4();
  const auto idle = std::chrono::hours(1);
  EXPECT_FALSE(doc->compaction_due(idle).has_value());
  std::uint64_t last = 0;
  ASSERT_TRUE(room_save(*doc, *st.store, paragraphs_update(5, {"a"}, &last), origin));
  auto first = doc->compaction_due(idle);
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(*first, std::chrono::steady_clock::now());
  for (std::int64_t i = 0; i < local::kCompactLogRows + 10; ++i) {
    auto key = i == 0 ? insert_after_update(6, 0, 5, last, "b") : insert_after_update(6, i, 6, i - 1, "b");
    ASSERT_TRUE(room_save(*doc, *st.store, key, origin));
  }
  EXPECT_EQ(log_rows(*st.store, page), local::kCompactLogRows + 11);
  auto due = doc->compaction_due(idle);
  ASSERT_TRUE(due.has_value());
  EXPECT_LE(*due, std::chrono::steady_clock::now());

  ASSERT_TRUE(doc->compact(*st.store));
  EXPECT_FALSE(doc->compaction_due(idle).has_value());
  EXPECT_EQ(log_rows(*st.store, page), 0);
  const std::string want = "a" + std::string(local::kCompactLogRows + 10, 'b');
  EXPECT_EQ(stored_text_column(*st.store, page), want);
  EXPECT_EQ(text_of(stored(srv, page)), want);
  // The document still holds the page's: its next save is no stale one.
  ASSERT_TRUE(room_save(*doc, *st.store, paragraphs_update(7, {"c"}), origin));
  EXPECT_EQ(log_rows(*st.store, page), 1);
}

// In a room of the registry the compaction task folds a log past the bound
// while the room keeps saving.
TEST(RoomLogs, TheCompactionTaskFoldsALogPastTheBound) {
  TestServer srv;
  auto& st = srv.state();
  Uuid page = new_page(srv);
  auto member = join_stored(srv, page);
  const Uuid origin = Uuid::new_v4();
  std::uint64_t last = 0;
  ASSERT_TRUE(room_save(*member.doc, *st.store, paragraphs_update(5, {"a"}, &last), origin));
  for (std::int64_t i = 0; i < local::kCompactLogRows + 10; ++i) {
    auto key = i == 0 ? insert_after_update(6, 0, 5, last, "b") : insert_after_update(6, i, 6, i - 1, "b");
    ASSERT_TRUE(room_save(*member.doc, *st.store, key, origin));
  }
  ASSERT_TRUE(eventually([&] { return log_rows(*st.store, page) == 0; }));
  EXPECT_EQ(text_of(stored(srv, page)), "a" + std::string(local::kCompactLogRows + 10, 'b'));
}

// A room reset while a save was still coming (the old room appends after
// the new room was made) must not lose that save to the new room's
// compaction: the append marks the page's document as changed.
TEST(RoomLogs, AnOldRoomsLateAppendReachesTheNewRoomBeforeItCompacts) {
  TestServer srv;
  auto& st = srv.state();
  Uuid page = new_page(srv);
  const std::string epoch = local::page_epoch(**st.store->get_page(page));
  auto old_member = st.rooms.join(page, epoch, stored(srv, page), st.store->doc_version());
  st.rooms.reset(page);
  auto new_member = st.rooms.join(page, epoch, stored(srv, page), st.store->doc_version());
  ASSERT_NE(old_member.doc, new_member.doc);

  ASSERT_TRUE(room_save(*old_member.doc, *st.store, paragraphs_update(31, {"late"}), Uuid::new_v4()));
  ASSERT_TRUE(room_save(*new_member.doc, *st.store, paragraphs_update(32, {"new"}), Uuid::new_v4()));
  ASSERT_TRUE(new_member.doc->compact(*st.store));
  EXPECT_EQ(log_rows(*st.store, page), 0);
  EXPECT_EQ(text_of(stored(srv, page)), "late\nnew");
  EXPECT_EQ(stored_text_column(*st.store, page), "late\nnew");
}

// However a room ends (reset by the trash, a failed save, a stored document
// of a new epoch), its page's log is folded soon after, from what the store
// holds: the stored text is current again without a restart.
std::string search_body(TestServer& srv, const std::string& word) {
  auto r = srv.call("GET", "/api/knowledge/search?q=" + word);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.body;
}

TEST(RoomLogs, ATrashWithOpenSessionsFoldsTheLogAndTheRestoredPageIsFound) {
  TestServer srv;
  Store& store = *srv.state().store;
  Uuid page = new_page(srv);
  WsClient a(srv, page), b(srv, page), c(srv, page);
  for (WsClient* w : {&a, &b, &c}) {
    w->read_binary();
    w->read();
  }
  const std::vector<std::pair<WsClient*, std::string>> typed = {
      {&a, "quillwort"}, {&b, "sandpiper"}, {&c, "marigold"}};
  std::uint64_t client = 50;
  for (const auto& [w, word] : typed) w->send_binary(paragraphs_update(++client, {word}));
  for (const auto& [w, word] : typed) flush(*w);
  // a and c stay open while the page goes to the trash; b leaves before.
  b.ws().close(websocket::close_code::normal);
  ASSERT_EQ(srv.call("DELETE", "/api/pages/" + id_text(page)).status, 204);
  for (WsClient* w : {&a, &c}) {
    for (auto m = w->read(); !m.ec; m = w->read()) {
    }
  }
  ASSERT_TRUE(eventually([&] { return log_rows(store, page) == 0; }));
  const std::string text = stored_text_column(store, page);
  for (const auto& [w, word] : typed) EXPECT_NE(text.find(word), std::string::npos) << text;

  ASSERT_EQ(srv.call("POST", "/api/pages/" + id_text(page) + "/restore").status, 200);
  for (const auto& [w, word] : typed) {
    EXPECT_NE(search_body(srv, word).find(id_text(page)), std::string::npos) << word;
  }
}

// The old way to lose it: a save that failed after the trash left the room
// without a document, and the room's compaction gave up.
TEST(RoomLogs, ARoomWhoseSaveFailedAfterTheTrashStillFoldsTheLog) {
  TestServer srv;
  auto& st = srv.state();
  Uuid page = new_page(srv);
  auto member = join_stored(srv, page);
  ASSERT_TRUE(room_save(*member.doc, *st.store, paragraphs_update(5, {"typed before"}), Uuid::new_v4()));
  ASSERT_TRUE(st.store->trash_page(page));
  EXPECT_FALSE(room_save(*member.doc, *st.store, paragraphs_update(6, {"too late"}), Uuid::new_v4()));
  st.rooms.reset(page);
  ASSERT_TRUE(eventually([&] { return log_rows(*st.store, page) == 0; }));
  EXPECT_EQ(stored_text_column(*st.store, page), "typed before");
}

// A save that reaches the store after its room was reset is kept, and
// folded like the others.
TEST(RoomLogs, ASaveCommittedAfterTheResetIsFoldedToo) {
  TestServer srv;
  auto& st = srv.state();
  Uuid page = new_page(srv);
  auto member = join_stored(srv, page);
  ASSERT_TRUE(room_save(*member.doc, *st.store, paragraphs_update(5, {"before"}), Uuid::new_v4()));
  st.rooms.reset(page);
  ASSERT_TRUE(eventually([&] { return log_rows(*st.store, page) == 0; }));
  ASSERT_TRUE(room_save(*member.doc, *st.store, paragraphs_update(6, {"after"}), Uuid::new_v4()));
  ASSERT_TRUE(eventually([&] { return log_rows(*st.store, page) == 0; }));
  EXPECT_EQ(stored_text_column(*st.store, page), "before\nafter");
}

TEST(RoomLogs, AFailedSaveFoldsTheLogWhetherOrNotOtherSessionsStay) {
  for (bool other_stays : {false, true}) {
    SCOPED_TRACE(other_stays ? "another session stays" : "the only session");
    TestServer srv;
    Store& store = *srv.state().store;
    Uuid page = new_page(srv);
    WsClient a(srv, page);
    a.read_binary();
    a.read();
    std::optional<WsClient> b;
    if (other_stays) {
      b.emplace(srv, page);
      b->read_binary();
      b->read();
    }
    a.send_binary(paragraphs_update(61, {"heliotrope"}));
    flush(a);
    // The page became read-only under the open session: its next save fails
    // in the store, after the room's document took the update in.
    ASSERT_TRUE(store::write(store, [&](store::Connection& conn) -> CoreResult<std::int64_t> {
      return conn.execute("UPDATE pages SET permission=2 WHERE id=?1", {id_text(page)});
    }));
    a.send_binary(paragraphs_update(62, {"refused"}));
    std::string last;
    for (auto m = a.read(); !m.ec; m = a.read()) last = m.data;
    EXPECT_EQ(last, R"({"type":"reset"})");
    ASSERT_TRUE(eventually([&] { return log_rows(store, page) == 0; }));
    EXPECT_EQ(stored_text_column(store, page), "heliotrope");
    EXPECT_NE(search_body(srv, "heliotrope").find(id_text(page)), std::string::npos);
  }
}

TEST(RoomLogs, ANewEpochResetFoldsTheLog) {
  TestServer srv;
  auto& st = srv.state();
  Uuid page = new_page(srv);
  WsClient a(srv, page);
  a.read_binary();
  a.read();
  a.send_binary(paragraphs_update(71, {"typed here"}));
  flush(a);
  ASSERT_TRUE(st.store->store_page_document(page, true, "e2", paragraphs_update(72, {"periwinkle"})));
  st.rooms.publish(*st.store);
  std::string last;
  for (auto m = a.read(); !m.ec; m = a.read()) last = m.data;
  EXPECT_EQ(last, R"({"type":"reset"})");
  ASSERT_TRUE(eventually([&] { return log_rows(*st.store, page) == 0; }));
  EXPECT_EQ(stored_text_column(*st.store, page), "periwinkle");
  EXPECT_NE(search_body(srv, "periwinkle").find(id_text(page)), std::string::npos);
}

// Shutdown folds what is left in the logs; start-up folds what a crash left.
TEST(RoomLogs, ShutdownAndStartUpFoldTheLogs) {
  TempDir dir;
  Uuid page;
  {
    TestServer srv(dir.path());
    page = new_page(srv);
    auto& store = *srv.state().store;
    // Appended without a room: only the shutdown compacts this one.
    auto r = store.append_room_update(page, paragraphs_update(41, {"at shutdown"}), store.doc_version());
    ASSERT_TRUE(r && !r->stale);
  }
  {
    auto store = open_store(dir.path() / "workspace.db");
    ASSERT_TRUE(store);
    EXPECT_EQ(log_rows(**store, page), 0);
    EXPECT_EQ(stored_text_column(**store, page), "at shutdown");
    // As a crash would leave it.
    auto r = (*store)->append_room_update(page, paragraphs_update(42, {"after a crash"}), (*store)->doc_version());
    ASSERT_TRUE(r && !r->stale);
  }
  TestServer again(dir.path());
  EXPECT_EQ(log_rows(*again.state().store, page), 0);
  EXPECT_EQ(stored_text_column(*again.state().store, page), "at shutdown\nafter a crash");
}

}  // namespace
}  // namespace brantle::testing
