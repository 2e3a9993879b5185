// Favorites (kept in desktop.json, pinned when added), the trash summary and
// the fixed account answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "apps/desktop/local/prefs.h"
#include "local/pages_fixture.h"

namespace brantle::testing {
namespace {

class Favorites : public PagesFixture {
 protected:
  // The file the prefs object saves to. Tests delete it, or put a folder in its place, to see
  // whether a call wrote it.
  std::filesystem::path prefs_path() { return server.state().prefs.path(); }
  Json page_ids() { return body_json(server.get("/api/favorites"))["page_ids"]; }
  Json offline_state(const Uuid& id) { return body_json(server.get("/api/desktop/offline/" + id.to_string())); }
  // Reads the reason stored for the id in the offline table. It answers empty text when the read
  // fails, finds no row or finds NULL, so "" stands for not pinned.
  std::string offline_reason(const Uuid& id) {
    auto v = store::read(store(), [&](store::Connection& c) {
      return c.query_value("SELECT reason FROM offline WHERE target_id=?1", {id_text(id)});
    });
    if (!v || !v->has_value()) return "";
    return std::get<std::string>(**v);
  }
};

// Each PUT has to write the file again, even the duplicate one. The pin taken on add outlives the
// removal, and take_changed() must stay false through all of it.
TEST_F(Favorites, AddTwiceKeepsOneEntryPinsAndRemoveKeepsThePin) {
  Uuid page = make_page("Plans");
  const std::string target = "/api/favorites/" + page.to_string();
  for (int i = 0; i < 2; ++i) {
    std::filesystem::remove(prefs_path());  // shows that every call writes the file
    Reply r = server.call("PUT", target);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    ASSERT_TRUE(std::filesystem::exists(prefs_path()));
  }
  // The second PUT of the same id leaves one entry, not two.
  EXPECT_EQ(page_ids(), Json::array({page.to_string()}));
  EXPECT_EQ(local::read_prefs(prefs_path()).favorites, std::vector<std::string>{page.to_string()});
  EXPECT_EQ(offline_state(page)["pinned"], true);
  EXPECT_EQ(offline_reason(page), "pinned");

  Reply del = server.call("DELETE", target);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(page_ids(), Json::array());
  EXPECT_TRUE(local::read_prefs(prefs_path()).favorites.empty());
  // Removing the favorite leaves the offline pin in place.
  EXPECT_EQ(offline_reason(page), "pinned");
  EXPECT_FALSE(take_changed());
}

// An id with no page behind it is kept and pinned all the same. A DELETE of an id never added
// still saves, and writes the same bytes as before.
TEST_F(Favorites, UnknownIdsAreStoredAndPinnedAndRemovingAMissingOneRewritesTheFile) {
  Uuid nowhere = Uuid::new_v4();
  EXPECT_EQ(server.call("PUT", "/api/favorites/" + nowhere.to_string()).status, 204);
  EXPECT_EQ(offline_reason(nowhere), "pinned");
  std::string before = read_file(prefs_path());
  std::filesystem::remove(prefs_path());
  EXPECT_EQ(server.call("DELETE", "/api/favorites/" + Uuid::new_v4().to_string()).status, 204);
  EXPECT_EQ(read_file(prefs_path()), before);
}

// The route takes the id in its lower-case form. A stored upper-case entry written straight into
// prefs is therefore neither removed by DELETE nor counted as a duplicate by PUT.
TEST_F(Favorites, AnUpperCaseIdWrittenByHandIsNeitherMatchedNorADuplicate) {
  Uuid page = make_page("Loud");
  std::string upper = page.to_string();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Writes prefs directly, past the route, so the entry keeps its upper case.
  ASSERT_TRUE(server.state().prefs.update([&](local::Prefs& p) { p.favorites = {upper}; }));
  EXPECT_EQ(server.call("DELETE", "/api/favorites/" + upper).status, 204);
  EXPECT_EQ(page_ids(), Json::array({upper}));
  EXPECT_EQ(server.call("PUT", "/api/favorites/" + upper).status, 204);
  EXPECT_EQ(page_ids(), Json::array({upper, page.to_string()}));
}

// With a folder where the file should be, the save fails. The reply is 500, yet the list in memory
// has already changed, and the pin step is skipped.
TEST_F(Favorites, AFailedSaveAnswers500AndKeepsTheChangeInMemory) {
  Uuid page = make_page("Kept");
  std::filesystem::remove(prefs_path());
  std::filesystem::create_directory(prefs_path());  // a folder in its place: the write fails, even for root
  Reply r = server.call("PUT", "/api/favorites/" + page.to_string());
  EXPECT_EQ(r.status, 500);
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
  EXPECT_EQ(body_json(r)["error"].get<std::string>().rfind("Internal error: ", 0), 0u) << r.body;
  EXPECT_EQ(page_ids(), Json::array({page.to_string()}));
  EXPECT_EQ(offline_reason(page), "");  // not pinned when the save failed

  // The removal fails to save in the same way, and still takes the entry out of memory.
  Reply del = server.call("DELETE", "/api/favorites/" + page.to_string());
  EXPECT_EQ(del.status, 500);
  EXPECT_EQ(page_ids(), Json::array());

  // The next successful save writes what memory holds.
  std::filesystem::remove(prefs_path());
  // An empty update forces a save of what memory holds. After the two failed calls that is an
  // empty list.
  ASSERT_TRUE(server.state().prefs.update([](local::Prefs&) {}));
  EXPECT_TRUE(local::read_prefs(prefs_path()).favorites.empty());
  EXPECT_EQ(server.call("PUT", "/api/favorites/" + page.to_string()).status, 204);
  EXPECT_EQ(local::read_prefs(prefs_path()).favorites, std::vector<std::string>{page.to_string()});
}

// Both methods refuse the text with 400 in plain text, and nothing is added.
TEST_F(Favorites, IdsThatAreNotUuidsAreRefusedInPlainText) {
  for (const char* method : {"PUT", "DELETE"}) {
    Reply r = server.call(method, "/api/favorites/not-a-page");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(page_ids(), Json::array());
}

// A root is a trashed page whose parent is not trashed. Trashing child, parent and alone gives 3
// pages, with parent and alone as the 2 roots. The sizes stay 0 because these pages have no files.
TEST_F(Favorites, TrashSummaryCountsRoots) {
  EXPECT_EQ(server.get("/api/trash/summary").body, R"({"blocked":[],"bytes":0,"files":0,"pages":0,"roots":0})");
  Uuid parent = make_page("Parent");
  Uuid child = make_page("Child", parent);
  Uuid alone = make_page("Alone");
  Uuid kept_parent = make_page("Kept");
  Uuid under_kept = make_page("Under kept", kept_parent);
  make_page("Not trashed");
  for (const Uuid& id : {child, parent, alone}) ASSERT_TRUE(store().trash_page(id));
  Reply r = server.get("/api/trash/summary");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"blocked":[],"bytes":0,"files":0,"pages":3,"roots":2})");
  // A trashed page under a page that is not trashed is a root of its own.
  ASSERT_TRUE(store().trash_page(under_kept));
  EXPECT_EQ(server.get("/api/trash/summary").body, R"({"blocked":[],"bytes":0,"files":0,"pages":4,"roots":3})");
}

// The list route always answers an empty array, and read-all answers 204 with nothing to mark.
TEST_F(Favorites, NotificationsListStaysEmpty) {
  // Server notifications reach the user as desktop notifications only.
  EXPECT_EQ(server.get("/api/notifications").body, "[]");
  Reply r = server.call("POST", "/api/notifications/read-all");
  EXPECT_EQ(r.status, 204);
}

}  // namespace
}  // namespace brantle::testing
