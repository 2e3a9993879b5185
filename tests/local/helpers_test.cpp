/*
 * Unit tests of the desktop's local helpers, run mostly against the state of an in-process
 * TestServer and a fake shell that records calls. They cover timestamp formatting, the mobile
 * runtime switch, notifications and the quick-note shortcut gated by the shell and the
 * preferences, saving the tray hint, the local user's identity, page lookup, page epochs and
 * status replies. Environment changes go through EnvGuard.
 */
#include <gtest/gtest.h>

#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/prefs.h"
#include "brantle-core/store/store_internal.h"
#include "local/fake_shell.h"
#include "local/support.h"

namespace brantle::local {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::TestServer;

TEST(FormatTimestamp, Rfc3339InUtcWithMilliseconds) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // A negative time prints as the epoch. 2000-02-29 checks a leap day, and 2100-03-01 checks a
  // century year with no leap day.
  const Case cases[] = {
      {-5, "1970-01-01T00:00:00.000Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {999, "1970-01-01T00:00:00.999Z"},
      {86'399'999, "1970-01-01T23:59:59.999Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(format_timestamp(c.ms), c.text);
  }
}

TEST(RuntimeIsMobile, OnlyTheExactWord) {
  EnvGuard env;
  env.unset("MOSSA_DESKTOP_RUNTIME");
  env.unset("BRANTLE_DESKTOP_RUNTIME");
  EXPECT_FALSE(runtime_is_mobile());
  // Only the exact lowercase "mobile" counts. Case changes, spaces and the empty string do not.
  for (const auto& [value, mobile] : std::vector<std::pair<std::string, bool>>{
           {"mobile", true}, {"Mobile", false}, {"MOBILE", false}, {" mobile", false}, {"mobile ", false},
           {"desktop", false}, {"", false}}) {
    SCOPED_TRACE("\"" + value + "\"");
    env.set("BRANTLE_DESKTOP_RUNTIME", value);
    EXPECT_EQ(runtime_is_mobile(), mobile);
  }
  env.unset("BRANTLE_DESKTOP_RUNTIME");
  // MOSSA_DESKTOP_RUNTIME is read when BRANTLE_DESKTOP_RUNTIME is unset.
  env.set("MOSSA_DESKTOP_RUNTIME", "mobile");
  EXPECT_TRUE(runtime_is_mobile());
}

// The shell of these tests refuses every shortcut.
std::shared_ptr<testing::FakeShellBridge> make_fake_shell() {
  auto shell = std::make_shared<testing::FakeShellBridge>();
  // Every set_shortcut call on this shell fails with the given message.
  shell->fail_set_shortcut("no global shortcuts here");
  return shell;
}

TEST(Notify, OnlyWithAShellAndNotificationsOn) {
  TestServer server;
  auto& st = server.state();
  notify(st, "Sync", "nobody hears this");  // no shell yet: nothing, no failure
  auto shell = make_fake_shell();
  ASSERT_TRUE(st.shell.set(shell));
  // st.shell accepts only the first bridge, and a second set returns false.
  EXPECT_FALSE(st.shell.set(make_fake_shell()));  // set once
  notify(st, "Sync", "Two changes were refused");
  ASSERT_TRUE(st.prefs.update([](Prefs& p) { p.notifications = false; }));
  notify(st, "Sync", "muted");
  // Exactly one notification is expected. The first call had no shell, and the third came after
  // notifications were turned off.
  ASSERT_EQ(shell->notifications().size(), 1u);
  EXPECT_EQ(shell->notifications()[0], std::make_pair(std::string("Sync"), std::string("Two changes were refused")));
}

TEST(QuickNoteShortcut, FollowsThePreferences) {
  TestServer server;
  auto& st = server.state();
  apply_quick_note_shortcut(st);  // no shell: nothing to call
  auto shell = make_fake_shell();
  st.shell.set(shell);
  apply_quick_note_shortcut(st);  // the shell's failure is ignored
  ASSERT_TRUE(st.prefs.update([](Prefs& p) { p.quick_note_shortcut = false; }));
  apply_quick_note_shortcut(st);
  auto shortcuts = shell->calls_of("set_shortcut");
  // The call made before a shell existed records nothing. The enabled call passes "Win+Alt+N" and
  // the disabled one passes nullopt, which clears the shortcut.
  ASSERT_EQ(shortcuts.size(), 2u);
  EXPECT_EQ(shortcuts[0], "Win+Alt+N");
  EXPECT_EQ(shortcuts[1], std::nullopt);
}

TEST(MarkTrayHintShown, SavesAndReportsAFailedSave) {
  TestServer server;
  auto& st = server.state();
  ASSERT_TRUE(mark_tray_hint_shown(st).has_value());
  EXPECT_TRUE(read_prefs(st.prefs.path()).tray_hint_shown);
  EXPECT_TRUE(st.prefs.snapshot().tray_hint_shown);

  std::filesystem::remove(st.prefs.path());
  // A directory now sits at the prefs path, so writing the file fails.
  std::filesystem::create_directory(st.prefs.path());  // the file cannot be replaced now
  auto failed = mark_tray_hint_shown(st);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_EQ(failed.error().message.rfind("Internal error: ", 0), 0u);
  // The in-memory snapshot still reports the hint as shown after the failed save.
  EXPECT_TRUE(st.prefs.snapshot().tray_hint_shown);
}

TEST(LocalUser, StablePerWorkspaceAndTheSignedInAccountWins) {
  TestServer a, b;
  auto first = local_user(a.state());
  auto again = local_user(a.state());
  auto other = local_user(b.state());
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ((*first)["id"], (*again)["id"]);
  EXPECT_NE((*first)["id"], (*other)["id"]);
  EXPECT_EQ((*first)["name"], "Me");
  // The JSON keys come out in alphabetical order. The email is empty and the role is "admin".
  EXPECT_EQ(first->dump(), R"({"active":true,"email":"","id":)" + (*first)["id"].dump() + R"(,"name":"Me","role":"admin"})");

  auto account = Uuid::new_v4();
  // Writes the "user_id" and "user_name" meta values in one store transaction, and local_user then
  // reports these in place of the workspace's own user.
  auto wrote = store::write(*a.state().store, [&](store::Connection& conn) -> CoreResult<void> {
    if (auto r = store::set_meta(conn, "user_id", account.to_string()); !r) return r;
    return store::set_meta(conn, "user_name", "Ada");
  });
  ASSERT_TRUE(wrote.has_value());
  auto signed_in = local_user(a.state());
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_EQ((*signed_in)["id"], account.to_string());
  EXPECT_EQ((*signed_in)["name"], "Ada");
}

}  // namespace
}  // namespace brantle::local

namespace brantle::local {
namespace {

TEST(GetPage, RowOrNotFound) {
  TestServer server;
  auto& store = *server.state().store;
  auto id = store.create_page(std::nullopt, "Plans");
  ASSERT_TRUE(id.has_value());
  auto row = get_page(store, *id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->title, "Plans");
  auto missing = get_page(store, Uuid::new_v4());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message, "Not found");
}

// With no stored epoch, page_epoch derives a stable UUID v5 from the page id. A stored value, even
// the empty string, is returned as it is.
TEST(PageEpoch, StoredOrStablePerPage) {
  PageRow a;
  a.id = Uuid::new_v4();
  PageRow b;
  b.id = Uuid::new_v4();
  EXPECT_EQ(page_epoch(a), page_epoch(a));
  EXPECT_EQ(page_epoch(a), Uuid::new_v5(a.id, "mossa-desktop-epoch").to_string());
  EXPECT_NE(page_epoch(a), page_epoch(b));
  a.epoch = "server-epoch-7";
  EXPECT_EQ(page_epoch(a), "server-epoch-7");
  a.epoch = "";
  EXPECT_EQ(page_epoch(a), "");
}

}  // namespace
}  // namespace brantle::local

namespace brantle::local {
namespace {

// A plain status gives an empty body with no headers. An error gives its status and a JSON body
// with an "error" field.
TEST(StatusReply, BareStatusOrTheErrorObject) {
  auto ok = status_reply(204);
  EXPECT_EQ(ok.status, 204);
  EXPECT_TRUE(ok.body.empty());
  EXPECT_TRUE(ok.headers.empty());

  auto refused = status_reply(std::unexpected(ApiError::make(400, "the page is in the trash")));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"the page is in the trash"})");
}

}  // namespace
}  // namespace brantle::local
