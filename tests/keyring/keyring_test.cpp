// The device token in a real Secret Service: run inside
// tests/support/keyring-session (a private session bus with gnome-keyring).
// secret-tool and dbus-send are the witnesses of what was stored where.
// The NoSessionBus case runs as its own CTest test with the bus unset.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "apps/desktop/local/desktop/credentials.h"
#include "apps/desktop/platform/secret_service_credentials.h"
#include "brantle-core/store/store.h"
#include "support/temp_dir.h"

namespace brantle {
namespace {

using local::delete_credentials;
using local::load_credential;
using local::save_credential;
using testing::TempDir;

// A token that appears nowhere else: CTest fails the run if it is printed.
constexpr const char* kToken = "dtok-7f3c9e1a-keyring-only";

// Runs the command through popen and returns only what it writes to stdout, or an empty string if
// popen fails; stderr is not captured, which is why callers append 2>/dev/null or 2>&1 themselves.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// An unreadable or absent file (for example no -wal file at that moment) yields an empty string,
// so it counts as not holding the token.
std::string read_all(const std::filesystem::path& p) {
  std::string s;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture tests need a session bus, so in the no-bus run every one of them is skipped and
    // only NoSessionBus runs.
    if (std::getenv("BRANTLE_KEYRING_NO_BUS")) GTEST_SKIP() << "the no-bus run checks only NoSessionBus";
    auto opened = open_store(tmp_ / "workspace.db");
    ASSERT_TRUE(opened);
    store_ = *opened;
    // The workspace's device id is the account attribute under which the credential is expected in
    // the keyring.
    device_ = store_->workspace_info()->device_id.to_string();
  }
  std::string lookup(const std::string& service) {
    // Errors are discarded so a missing item reads as an empty string, which the delete checks
    // compare against.
    return shell("secret-tool lookup service " + service + " account " + device_ + " 2>/dev/null");
  }

  TempDir tmp_;
  std::shared_ptr<Store> store_;
  std::string device_;
  platform::SecretServiceCredentialStore keyring_;
};

TEST_F(Keyring, SaveIsVisibleToSecretToolInTheDefaultCollection) {
  ASSERT_TRUE(save_credential(*store_, keyring_, kToken));
  EXPECT_EQ(lookup("io.harvo.desktop"), kToken);
  auto listing = shell("secret-tool search --all service io.harvo.desktop account " + device_ + " 2>&1");
  EXPECT_NE(listing.find("label = " + device_ + ".io.harvo.desktop"), std::string::npos);

  // The item lies in the collection the "default" alias names.
  auto alias = shell(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.ReadAlias string:default");
  // The reply names the collection as object path "...": at + 13 skips those 13 characters to the
  // first character of the path.
  auto at = alias.find("object path \"");
  ASSERT_NE(at, std::string::npos) << alias;
  auto path = alias.substr(at + 13, alias.find('"', at + 13) - at - 13);
  // A path of "/" means the default alias is unset, so the item could not lie in a real default
  // collection.
  ASSERT_NE(path, "/");
  auto items = shell("dbus-send --session --print-reply --dest=org.freedesktop.secrets " + path +
                     " org.freedesktop.Secret.Collection.SearchItems dict:string:string:service,io.harvo.desktop,"
                     "account," + device_);
  // Items found by SearchItems have object paths under their collection's path, hence the path +
  // "/" prefix check.
  EXPECT_NE(items.find("object path \"" + path + "/"), std::string::npos) << items;

  // A second save replaces the secret.
  ASSERT_TRUE(save_credential(*store_, keyring_, std::string(kToken) + "-2"));
  EXPECT_EQ(load_credential(*store_, keyring_), std::string(kToken) + "-2");
  delete_credentials(*store_, keyring_);
}

TEST_F(Keyring, FormerServiceIsReadCopiedAndDeleted) {
  // The item is planted under the former service name; echo rc=$? puts secret-tool's exit status
  // into the captured stdout.
  auto stored = shell("printf '%s' '" + std::string(kToken) +
                      "' | secret-tool store --label=x service app.mossa.desktop account " + device_ + " 2>&1; echo rc=$?");
  ASSERT_NE(stored.find("rc=0"), std::string::npos) << stored;
  // Loading reads the former service and, as the next two checks show, leaves a copy under the new
  // one without yet removing the old.
  EXPECT_EQ(load_credential(*store_, keyring_), kToken);
  EXPECT_EQ(lookup("io.harvo.desktop"), kToken);
  EXPECT_EQ(lookup("app.mossa.desktop"), kToken);

  delete_credentials(*store_, keyring_);
  // One delete clears the item under both service names.
  EXPECT_EQ(lookup("io.harvo.desktop"), "");
  EXPECT_EQ(lookup("app.mossa.desktop"), "");
  EXPECT_FALSE(load_credential(*store_, keyring_));
  // Deleting again (nothing there) is silent.
  delete_credentials(*store_, keyring_);
}

TEST_F(Keyring, TokenNeverReachesTheDataFolder) {
  ASSERT_TRUE(save_credential(*store_, keyring_, kToken));
  ASSERT_EQ(load_credential(*store_, keyring_), kToken);
  // The load above ensures the token went through both save and read paths before the data folder
  // is searched for it.
  for (const char* name : {"workspace.db", "workspace.db-wal", "desktop.json"}) {
    EXPECT_EQ(read_all(tmp_ / name).find(kToken), std::string::npos) << name;
  }
  delete_credentials(*store_, keyring_);
}

TEST(KeyringNoBus, NoSessionBus) {
  if (!std::getenv("BRANTLE_KEYRING_NO_BUS")) GTEST_SKIP() << "runs as keyring_no_bus";
  TempDir tmp;
  auto store = open_store(tmp / "workspace.db");
  ASSERT_TRUE(store);
  platform::SecretServiceCredentialStore keyring;
  auto saved = save_credential(**store, keyring, kToken);
  ASSERT_FALSE(saved);
  // rfind with position 0 only matches at the start, so this checks the error begins with the
  // prefix.
  EXPECT_EQ(saved.error().rfind("Couldn't access platform secure storage: ", 0), 0u) << saved.error();
  EXPECT_FALSE(load_credential(**store, keyring));
  delete_credentials(**store, keyring);
}

}  // namespace
}  // namespace brantle
