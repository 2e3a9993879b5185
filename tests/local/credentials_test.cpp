// The device token's entry rules against the in-memory credential store:
// the former service as fall-back, the length limit, failures.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "apps/desktop/local/desktop/credentials.h"
#include "apps/desktop/platform/memory_credential_store.h"
#include "brantle-core/store/store.h"
#include "support/temp_dir.h"

namespace brantle::local {
namespace {

using platform::CredentialError;
using platform::MemoryCredentialStore;
using testing::TempDir;

// Service names for the current and former entries. Each entry is keyed by service plus the
// workspace's device id, so every lookup below uses device_.
constexpr std::string_view kCurrent = "io.harvo.desktop";
constexpr std::string_view kFormer = "app.mossa.desktop";

// Each test gets a new workspace database in a temp folder, its device id, and an empty in-memory
// credential store that most tests share.
class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(tmp_ / "workspace.db");
    ASSERT_TRUE(opened);
    store_ = *opened;
    // load_credential and save_credential take the store, so the entry account must equal this id
    // for the entry() lookups below to find what they wrote.
    device_ = store_->workspace_info()->device_id.to_string();
  }
  TempDir tmp_;
  std::shared_ptr<Store> store_;
  std::string device_;
  MemoryCredentialStore keys_;
};

TEST_F(Credentials, FallbackTable) {
  struct Case {
    const char* name;
    std::optional<std::string> current;  // raw secret under the current service
    std::optional<std::string> former;
    std::optional<std::string> loaded;
    std::optional<std::string> current_after;
  };
  // It is stored as the raw current secret, so the loader meets a current entry it cannot use.
  const std::string bad_utf8 = "\xC3\x28";  // cannot be decoded
  std::vector<Case> cases{
      {"only former: returned and copied", std::nullopt, "old", "old", "old"},
      {"both: current wins", "new", "old", "new", "new"},
      {"current not UTF-8, no former", bad_utf8, std::nullopt, std::nullopt, bad_utf8},
      {"current not UTF-8, former present", bad_utf8, "old", "old", "old"},
      {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // Each case builds its own MemoryCredentialStore, so entries and the reads() count never carry
  // over between cases.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    MemoryCredentialStore keys;
    if (k.current) keys.put(kCurrent, device_, *k.current);
    if (k.former) keys.put(kFormer, device_, *k.former);
    // Reads are counted from here on, so the puts above are left out.
    const int reads_before = keys.reads();
    EXPECT_EQ(load_credential(*store_, keys), k.loaded);
    auto after = keys.entry(kCurrent, device_);
    // current_after checks the copy. A usable former entry alone is written under the current
    // service. A bad current entry with no former is left as it is.
    EXPECT_EQ(after ? std::optional<std::string>(after->secret) : std::nullopt, k.current_after);
    // The former entry stays where it was.
    auto former = keys.entry(kFormer, device_);
    EXPECT_EQ(former ? std::optional<std::string>(former->secret) : std::nullopt, k.former);
    // When the current entry answers on its own, exactly one read happens, which shows the former
    // entry was not consulted.
    if (k.current && k.loaded == k.current) {
      EXPECT_EQ(keys.reads() - reads_before, 1) << "the former was read";
    }
  }
}

TEST_F(Credentials, SaveWritesTheCurrentEntryWithItsLabel) {
  ASSERT_TRUE(save_credential(*store_, keys_, "tok"));
  auto e = keys_.entry(kCurrent, device_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->secret, "tok");
  // The label is the device id, then a dot, then the current service name. A save never creates a
  // former entry.
  EXPECT_EQ(e->label, device_ + ".io.harvo.desktop");
  EXPECT_FALSE(keys_.entry(kFormer, device_));
  EXPECT_EQ(load_credential(*store_, keys_), "tok");
}

TEST_F(Credentials, LengthCountsUtf16Units) {
  std::string emoji;
  // 640 characters at two units each make 1280 UTF-16 units. That matches the 1280 ASCII
  // characters below, so both sit exactly at the limit even though their byte sizes differ.
  for (int i = 0; i < 640; ++i) emoji += "\xF0\x9F\x98\x80";  // 2 units each
  ASSERT_TRUE(save_credential(*store_, keys_, emoji));
  EXPECT_EQ(load_credential(*store_, keys_), emoji);
  ASSERT_TRUE(save_credential(*store_, keys_, std::string(1280, 'a')));

  // One unit over is refused with the platform message. 1280 units at two bytes each is the 2560
  // in that text.
  auto refused = save_credential(*store_, keys_, std::string(1281, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_FALSE(save_credential(*store_, keys_, emoji + "a"));
  // Refused saves leave the last accepted secret in place.
  EXPECT_EQ(keys_.entry(kCurrent, device_)->secret, std::string(1280, 'a'));
}

TEST_F(Credentials, DeleteRemovesBothAndIsSilent) {
  // It returns nothing, so with no entries there is nothing to check except that it completes.
  delete_credentials(*store_, keys_);  // neither: nothing to report
  keys_.put(kCurrent, device_, "a");
  keys_.put(kFormer, device_, "b");
  delete_credentials(*store_, keys_);
  EXPECT_FALSE(keys_.entry(kCurrent, device_));
  EXPECT_FALSE(keys_.entry(kFormer, device_));
  EXPECT_FALSE(load_credential(*store_, keys_));
  // Even a store that fails every call must not make the delete fail the test; the call only has
  // to return.
  keys_.fail_with(CredentialError{CredentialError::Kind::Failure, "broken"});
  delete_credentials(*store_, keys_);
}

// Both workspaces share one MemoryCredentialStore, so only their device ids keep the entries
// apart.
TEST_F(Credentials, TwoDevicesKeepSeparateEntries) {
  TempDir other_dir;
  auto other = open_store(other_dir / "workspace.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(save_credential(*store_, keys_, "one"));
  ASSERT_TRUE(save_credential(**other, keys_, "two"));
  EXPECT_EQ(load_credential(*store_, keys_), "one");
  EXPECT_EQ(load_credential(**other, keys_), "two");
}

// For both error kinds, load gives an empty result rather than an error, while save reports a
// kind-specific message followed by the store's text.
TEST_F(Credentials, StoreFailures) {
  struct Case {
    CredentialError::Kind kind;
    std::string prefix;
  };
  for (const auto& k : {Case{CredentialError::Kind::Failure, "Platform secure storage failure: boom"},
                        Case{CredentialError::Kind::Unavailable, "Couldn't access platform secure storage: boom"}}) {
    MemoryCredentialStore keys;
    keys.put(kCurrent, device_, "tok");
    keys.fail_with(CredentialError{k.kind, "boom"});
    EXPECT_FALSE(load_credential(*store_, keys));
    auto saved = save_credential(*store_, keys, "tok");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), k.prefix);
  }
}

// Corrupting the stored workspace_id breaks the device id. The store must still open, load must
// give nothing, and save must report an invalid ID.
TEST_F(Credentials, BrokenWorkspaceIdentity) {
  keys_.put(kCurrent, device_, "tok");
  // The store is released first so sqlite3 can edit the same file directly.
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_ / "workspace.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE meta SET value='broken' WHERE key='workspace_id'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto reopened = open_store(tmp_ / "workspace.db");
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_FALSE(load_credential(**reopened, keys_));
  auto saved = save_credential(**reopened, keys_, "tok");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("invalid ID"), std::string::npos) << saved.error();
}

}  // namespace
}  // namespace brantle::local
