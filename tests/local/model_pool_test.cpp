// Long transfers keep off the runtime's blocking pool: with every model of
// the catalog downloading from a file server that has stopped sending, a
// page-document save (which the pool commits) is still acknowledged while
// the four transfers stay stalled.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/transcription/models.h"
#include "brantle-core/client/server_client.h"
#include "local/model_files.h"
#include "local/support.h"
#include "support/yjs_updates.h"

namespace brantle::local {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

std::uint64_t received(AppState& state, const std::string& id) {
  return state.downloads.with([&](auto& d) -> std::uint64_t {
    auto it = d.find(id);
    return it == d.end() ? 0 : it->second->received_bytes.load();
  });
}

TEST(LongTransfers, FourStalledModelDownloadsLeaveDocumentSavesToThePool) {
  testing::TestCa ca;
  testing::TempDir files;
  constexpr std::uint64_t kSize = 300'000;
  constexpr std::uint64_t kSent = 50'000;
  std::vector<testing::GeneratedModel> generated;
  std::uint32_t seed = 1;
  for (const auto& m : model_catalog().models) {
    testing::write_generated(files.path() / m.file, kSize, seed++);
    generated.push_back({m.id, kSize, testing::sha256_hex_of(files.path() / m.file)});
  }
  ASSERT_EQ(generated.size(), 4u);
  client::set_test_trust_anchor(ca.ca());
  testing::HttpsFiles https(files.path(), ca.file("server.pem"), ca.file("server-key.pem"));
  https.faults({{"stall_after", kSent}});
  // A read time-out far away: nothing but a cancel ends these transfers.
  auto catalog = testing::catalog_for(https.url() + "/ggerganov", generated, std::chrono::seconds(600));
  {
    testing::TestServer srv(std::make_shared<const ModelCatalog>(catalog));
    AppState& state = srv.state();
    for (const auto& g : generated) {
      ASSERT_EQ(srv.call("POST", "/api/desktop/transcription/models/" + g.id + "/download").status, 202);
    }
    ASSERT_TRUE(testing::poll_until([&] {
      for (const auto& g : generated) {
        if (received(state, g.id) != kSent) return false;
      }
      return true;
    }));

    // One editor of one page: an update, then a flush, whose answer comes
    // only once the pool has committed the update.
    auto page = state.store->create_page(std::nullopt, "Doc");
    ASSERT_TRUE(page);
    asio::io_context ioc;
    websocket::stream<asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), srv.port()});
    // A pool held by the transfers would answer only after them: fail instead.
    timeval limit{5, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string cookie = srv.cookie();
    ws.set_option(websocket::stream_base::decorator(
        [cookie](websocket::request_type& req) { req.set(beast::http::field::cookie, cookie); }));
    ws.handshake("127.0.0.1:" + std::to_string(srv.port()), "/api/pages/" + id_text(*page) + "/sync");
    ws.binary(true);
    ws.write(asio::buffer(testing::paragraphs_update(9, {"saved while models download"})));
    const std::string rid = Uuid::new_v4().to_string();
    ws.text(true);
    ws.write(asio::buffer(R"({"type":"flush","request_id":")" + rid + R"("})"));
    bool acknowledged = false;
    for (int i = 0; i < 10 && !acknowledged; ++i) {
      beast::flat_buffer buf;
      beast::error_code ec;
      ws.read(buf, ec);
      ASSERT_FALSE(ec) << "no answer to the flush: " << ec.message();
      acknowledged = !ws.got_binary() && beast::buffers_to_string(buf.data()).find(rid) != std::string::npos;
    }
    EXPECT_TRUE(acknowledged);
    EXPECT_EQ(*state.store->page_doc_text(*page), "saved while models download");

    // The four were stalled all along.
    for (const auto& g : generated) {
      EXPECT_EQ(received(state, g.id), kSent) << g.id;
      ASSERT_EQ(srv.call("POST", "/api/desktop/transcription/models/" + g.id + "/cancel").status, 200);
    }
    beast::error_code ignored;
    ws.next_layer().close(ignored);
    EXPECT_TRUE(testing::poll_until([&] { return state.downloads.snapshot().empty(); }));
  }
  client::set_test_trust_anchor("");
}

}  // namespace
}  // namespace brantle::local
