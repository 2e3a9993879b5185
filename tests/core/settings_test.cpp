/*
 * Checks how workspace settings are kept in the meta table under the key settings as one JSON
 * object with a fixed key order, how strictly that JSON is read back, and the 50 MB cap floor that
 * applies only when saving. It also checks how the saved network choice, the current connection
 * kind and a forced flag decide whether syncing or attachment transfers may start now. Some tests
 * write raw text through store::write and set_meta to reach stored states that save_settings would
 * never produce.
 */
#include <gtest/gtest.h>

#include "brantle-core/store/store_internal.h"
#include "support/temp_dir.h"

namespace brantle {
namespace {

using store::Connection;
using testing::TempDir;

// The exact text save_settings writes for default Settings: four keys in this order, no spaces,
// and the cap as a plain integer.
const char* kDefaults =
    R"({"network":"wifi_only","attachments_wifi_only":true,"attachment_cap_bytes":2147483648,"offline_whole_workspace":false})";

// Writes the text as it stands, skipping settings_to_json and its checks, so tests can plant
// unusual or malformed JSON.
void store_raw(Store& s, const std::string& text) {
  ASSERT_TRUE(store::write(s, [&](Connection& c) { return store::set_meta(c, "settings", text); }));
}

// Dereferences twice, first the read's result and then the optional meta value, so it assumes the
// read succeeds and the key exists.
std::string stored(Store& s) {
  return **store::read(s, [](Connection& c) { return store::get_meta(c, "settings"); });
}

// With nothing stored, load_settings gives default Settings instead of failing; saving them then
// writes kDefaults, the same text settings_to_json produces.
TEST(Settings, DefaultsAndStoredForm) {
  TempDir dir;
  auto s = *open_store(dir / "workspace.db");
  auto loaded = load_settings(*s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, Settings{});
  ASSERT_TRUE(s->save_settings(Settings{}));
  EXPECT_EQ(stored(*s), kDefaults);
  EXPECT_EQ(settings_to_json(Settings{}), kDefaults);
}

// The stored text has outer spaces, another key order and an unknown nested key, yet it loads;
// saving rewrites it in the fixed key order without the unknown key, and reloading gives equal
// settings.
TEST(Settings, RoundTripAndExtraKeyDropped) {
  TempDir dir;
  auto s = *open_store(dir / "workspace.db");
  store_raw(*s, R"( {"offline_whole_workspace":true,"extra":{"x":[1]},"attachment_cap_bytes":52428800,)"
                R"("attachments_wifi_only":false,"network":"manual"} )");
  auto loaded = load_settings(*s);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->network, SyncNetwork::Manual);
  EXPECT_FALSE(loaded->attachments_wifi_only);
  EXPECT_EQ(loaded->attachment_cap_bytes, 52428800u);
  EXPECT_TRUE(loaded->offline_whole_workspace);
  ASSERT_TRUE(s->save_settings(*loaded));
  EXPECT_EQ(stored(*s),
            R"({"network":"manual","attachments_wifi_only":false,"attachment_cap_bytes":52428800,"offline_whole_workspace":true})");
  EXPECT_EQ(*load_settings(*s), *loaded);
}

// Each text breaks one rule: a missing key, a duplicated key, a wrongly cased network value, a
// non-boolean flag, a negative or fractional cap, a cap one past the largest 64-bit unsigned
// value, trailing text, a non-object, or no text at all.
TEST(Settings, InvalidStoredValuesFailAsInvalidData) {
  const char* cases[] = {
      R"({"network":"wifi_only","attachments_wifi_only":true,"attachment_cap_bytes":2147483648})",
      R"({"network":"wifi_only","network":"manual","attachments_wifi_only":true,"attachment_cap_bytes":1,"offline_whole_workspace":false})",
      R"({"network":"Wifi_only","attachments_wifi_only":true,"attachment_cap_bytes":1,"offline_whole_workspace":false})",
      R"({"network":"wifi_only","attachments_wifi_only":1,"attachment_cap_bytes":1,"offline_whole_workspace":false})",
      R"({"network":"wifi_only","attachments_wifi_only":true,"attachment_cap_bytes":-1,"offline_whole_workspace":false})",
      R"({"network":"wifi_only","attachments_wifi_only":true,"attachment_cap_bytes":1.0,"offline_whole_workspace":false})",
      R"({"network":"wifi_only","attachments_wifi_only":true,"attachment_cap_bytes":18446744073709551616,"offline_whole_workspace":false})",
      R"({"network":"wifi_only","attachments_wifi_only":true,"attachment_cap_bytes":1,"offline_whole_workspace":false} x)",
      R"(["wifi_only"])",
      "",
  };
  for (const char* text : cases) {
    auto r = settings_from_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidData) << text;
    // rfind from position 0 returns 0 only when the error text starts with the prefix.
    EXPECT_EQ(r.error().text().rfind("invalid data: ", 0), 0u);
  }
  // No minimum when reading.
  auto small = settings_from_json(
      R"({"network":"wifi_only","attachments_wifi_only":true,"attachment_cap_bytes":5,"offline_whole_workspace":false})");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->attachment_cap_bytes, 5u);
}

// 52428800 is 50 × 1024 × 1024 and is the smallest accepted cap; one byte less is refused as
// InvalidInput and nothing is written, so the meta key stays absent.
TEST(Settings, CapMinimumOnSave) {
  TempDir dir;
  auto s = *open_store(dir / "workspace.db");
  Settings low;
  low.attachment_cap_bytes = 52428799;
  auto r = s->save_settings(low);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidInput);
  EXPECT_EQ(r.error().text(), "the attachment cap must be at least 50 MB");
  EXPECT_EQ(*store::read(*s, [](Connection& c) { return store::get_meta(c, "settings"); }), std::nullopt);
  low.attachment_cap_bytes = 52428800;
  EXPECT_TRUE(s->save_settings(low));
}

// Unforced: unmetered allows every network setting except Manual, cellular allows only
// WifiAndCellular, offline allows none. Forced overrides the setting but never being offline.
TEST(NetworkPolicy, MaySyncNowTable) {
  TempDir dir;
  auto s = *open_store(dir / "workspace.db");
  struct Case {
    ConnectionKind kind;
    bool forced;
    SyncNetwork network;
    bool want;
  };
  std::vector<Case> cases;
  for (auto n : {SyncNetwork::WifiOnly, SyncNetwork::WifiAndCellular, SyncNetwork::Manual}) {
    cases.push_back({ConnectionKind::Unmetered, false, n, n != SyncNetwork::Manual});
    cases.push_back({ConnectionKind::Cellular, false, n, n == SyncNetwork::WifiAndCellular});
    cases.push_back({ConnectionKind::Offline, false, n, false});
    cases.push_back({ConnectionKind::Unmetered, true, n, true});
    cases.push_back({ConnectionKind::Cellular, true, n, true});
    cases.push_back({ConnectionKind::Offline, true, n, false});
  }
  // Each case saves its own setting and sets its own connection kind before asking, so no case
  // depends on the one before.
  for (const auto& c : cases) {
    Settings st;
    st.network = c.network;
    ASSERT_TRUE(s->save_settings(st));
    s->set_connection_kind(c.kind);
    auto r = may_sync_now(*s, c.forced);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << connection_kind_name(c.kind) << " forced=" << c.forced << " " << network_text(c.network);
  }
}

// With unreadable settings, offline answers false and forced sync answers true without reading
// them, as does attachments on unmetered; unforced sync on unmetered and attachments on cellular
// need the setting and so fail.
TEST(NetworkPolicy, BrokenSettingsOnlyMatterWhenRead) {
  TempDir dir;
  auto s = *open_store(dir / "workspace.db");
  store_raw(*s, "{broken");
  s->set_connection_kind(ConnectionKind::Offline);
  EXPECT_EQ(*attachments_allowed_now(*s), false);
  EXPECT_EQ(*may_sync_now(*s, false), false);
  s->set_connection_kind(ConnectionKind::Unmetered);
  EXPECT_EQ(*attachments_allowed_now(*s), true);
  EXPECT_TRUE(*may_sync_now(*s, true));
  EXPECT_FALSE(may_sync_now(*s, false));
  s->set_connection_kind(ConnectionKind::Cellular);
  EXPECT_FALSE(attachments_allowed_now(*s));
}

// Attachments on cellular are refused by default and allowed once attachments_wifi_only is
// cleared; mark_unmetered then switches the connection kind to Unmetered.
TEST(NetworkPolicy, AttachmentsOnCellularFollowSetting) {
  TempDir dir;
  auto s = *open_store(dir / "workspace.db");
  s->set_connection_kind(ConnectionKind::Cellular);
  EXPECT_FALSE(*attachments_allowed_now(*s));
  Settings st;
  st.attachments_wifi_only = false;
  ASSERT_TRUE(s->save_settings(st));
  EXPECT_TRUE(*attachments_allowed_now(*s));
  s->mark_unmetered();
  EXPECT_EQ(s->connection_kind(), ConnectionKind::Unmetered);
}

}  // namespace
}  // namespace brantle
