/*
 * Starts the local server against temporary data folders and checks what a start leaves behind:
 * the settings file with its keys in a fixed order, a listener bound only to loopback, a fresh
 * session token each time, and removal of interrupted-write leftovers. Most tests cover how the
 * port is chosen: the BRANTLE_DESKTOP_PORT variable first, the MOSSA_DESKTOP_PORT variable only
 * when the first is unset, then the port saved in desktop.json, and a system-chosen port when the
 * wanted one is taken. Other tests cover an unreadable or unwritable settings file, a data folder
 * that is a file, and a store that cannot open.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "apps/desktop/local/local_server.h"
#include "apps/desktop/platform/memory_credential_store.h"
#include "local/support.h"

namespace brantle::local {
namespace {

using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;
using testing::TestServer;
using testing::write_file;

// Local addresses ("0100007F" etc.) of the sockets listening on `port`,
// from the kernel's tables for IPv4 and IPv6.
std::vector<std::string> listening_addresses(std::uint16_t port) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table is a column header, so it is read and dropped before the rows.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st;
      fields >> slot >> local >> remote >> st;
      // The local field is address and port in hex joined by a colon, so it is split at the last
      // colon.
      auto colon = local.rfind(':');
      // Keeps only rows whose state field is "0A" and whose hex port matches; for example, a local
      // field ending ":1F90" gives 0x1F90, which is 8080.
      if (st == "0A" && std::stoul(local.substr(colon + 1), nullptr, 16) == port) out.push_back(local.substr(0, colon));
    }
  }
  return out;
}

// A parse failure is recorded as a test failure, but an empty Json is still returned, so the
// caller's comparison fails instead of reading from an empty optional.
Json prefs_json(const std::filesystem::path& dir) {
  auto parsed = parse_ordered_json_strict(read_file(dir / "desktop.json"));
  EXPECT_TRUE(parsed.has_value());
  return parsed ? Json(*parsed) : Json();
}

class Start : public ::testing::Test {
 protected:
  // Both port variables are cleared so the runner's own environment cannot choose the port;
  // EnvGuard puts back their earlier values when the test ends.
  void SetUp() override {
    env.unset("BRANTLE_DESKTOP_PORT");
    env.unset("MOSSA_DESKTOP_PORT");
  }
  EnvGuard env;
};

TEST_F(Start, FirstStartInAnEmptyFolder) {
  TempDir tmp;
  auto dir = tmp / "new/data";
  TestServer server(dir);
  ASSERT_TRUE(std::filesystem::exists(dir / "workspace.db"));

  auto text = read_file(dir / "desktop.json");
  auto ordered = parse_ordered_json_strict(text);
  ASSERT_TRUE(ordered.has_value());
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered->items()) keys.push_back(k);
  // The parser keeps document order, so this checks the order in which a first start writes the
  // keys, not just which keys appear.
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "favorites", "close_to_tray", "notifications", "notices_seen_at",
                                            "quick_note_shortcut", "quick_note_keys", "tray_hint_shown",
                                            "meeting_detection", "consent_reminder", "meeting_output", "meeting_input",
                                            "transcribe_after_stop", "transcription_model",
                                            "transcription_language"}));
  EXPECT_EQ((*ordered)["port"], server.port());
  EXPECT_EQ(server.state().prefs.snapshot().port, server.port());
  EXPECT_EQ(server.state().prefs.path(), dir / "desktop.json");

  // Only 127.0.0.1 listens: no wildcard, no IPv6 socket.
  EXPECT_EQ(listening_addresses(server.port()), std::vector<std::string>{"0100007F"});

  // The token is never written to disk.
  EXPECT_EQ(text.find(server.state().token), std::string::npos);
}

TEST_F(Start, LeftoversOfInterruptedWritesAreRemoved) {
  TempDir tmp;
  auto dir = tmp / "d";
  std::filesystem::create_directories(dir / "attachments");
  // Each name carries a ".tmp-" suffix after an otherwise valid name; only these are expected to
  // go, while the same attachment name without the suffix must survive untouched.
  const std::vector<std::filesystem::path> stale = {dir / "desktop.json.tmp-Ab12Cd",
                                                    dir / "attachments" / "0b7e4b8e2c1a4d5e9f00123456789abc.tmp-x9Y8z7"};
  const std::filesystem::path kept = dir / "attachments" / "0b7e4b8e2c1a4d5e9f00123456789abc";
  for (const auto& p : stale) write_file(p, "half");
  write_file(kept, "whole");
  TestServer server(dir);
  for (const auto& p : stale) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  EXPECT_EQ(read_file(kept), "whole");
}

TEST_F(Start, EachStartDrawsANewToken) {
  TempDir tmp;
  std::string first, second;
  {
    TestServer a(tmp / "d");
    first = a.state().token;
  }
  {
    TestServer b(tmp / "d");
    second = b.state().token;
  }
  for (const auto& t : {first, second}) {
    // Each token is 64 lowercase hex characters.
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(first, second);
}

TEST_F(Start, PortFromTheEnvironment) {
  TempDir tmp;
  auto port = testing::free_port();
  // A leading plus sign here, and a leading zero below, are both accepted and read as the same
  // port number.
  env.set("BRANTLE_DESKTOP_PORT", fmt::format("+{}", port));
  {
    TestServer s(tmp / "a");
    EXPECT_EQ(s.port(), port);
    EXPECT_EQ(prefs_json(tmp / "a")["port"], port);
  }
  port = testing::free_port();
  env.set("BRANTLE_DESKTOP_PORT", fmt::format("0{}", port));
  {
    TestServer s(tmp / "b");
    EXPECT_EQ(s.port(), port);
  }
}

TEST_F(Start, FormerVariableOnlyWhenTheNewOneIsUnset) {
  TempDir tmp;
  auto old_port = testing::free_port();
  env.set("MOSSA_DESKTOP_PORT", std::to_string(old_port));
  {
    TestServer s(tmp / "a");
    EXPECT_EQ(s.port(), old_port);
  }
  auto new_port = testing::free_port();
  env.set("BRANTLE_DESKTOP_PORT", std::to_string(new_port));
  {
    TestServer s(tmp / "b");
    EXPECT_EQ(s.port(), new_port);
  }
  // Set but invalid: ignored as if unset, and the former one is not read.
  env.set("BRANTLE_DESKTOP_PORT", "+");
  {
    TestServer s(tmp / "c");
    // Folder c has no saved port, so any port other than old_port shows that the former variable
    // was not read once the new one was set, even though its value was invalid.
    EXPECT_NE(s.port(), old_port);
  }
}

TEST_F(Start, InvalidEnvironmentValuesFallBackToTheSavedPort) {
  TempDir tmp;
  // The bad values are a trailing space, a negative number, a number above 65535, a lone sign and
  // an empty string. Each pass rewrites desktop.json in the same folder with a new free port, so
  // it is that saved port the server must bind.
  for (const std::string bad : {"8123 ", "-1", "70000", "+", ""}) {
    SCOPED_TRACE("\"" + bad + "\"");
    auto dir = tmp / "d";
    std::filesystem::create_directories(dir);
    auto saved = testing::free_port();
    write_file(dir / "desktop.json", fmt::format(R"({{"port": {}}})", saved));
    env.set("BRANTLE_DESKTOP_PORT", bad);
    TestServer s(dir);
    EXPECT_EQ(s.port(), saved);
  }
}

TEST_F(Start, ZeroInTheEnvironmentLetsTheSystemChoose) {
  TempDir tmp;
  auto saved = testing::free_port();
  std::filesystem::create_directories(tmp / "d");
  write_file(tmp / "d/desktop.json", fmt::format(R"({{"port": {}}})", saved));
  env.set("BRANTLE_DESKTOP_PORT", "0");
  TestServer s(tmp / "d");
  // "0" overrides the saved port and the system picks the port; the chosen port is then written
  // back to the settings file.
  EXPECT_NE(s.port(), saved);
  EXPECT_NE(s.port(), 0);
  EXPECT_EQ(prefs_json(tmp / "d")["port"], s.port());
}

TEST_F(Start, SavedPortIsBoundAgain) {
  TempDir tmp;
  std::uint16_t first;
  {
    TestServer s(tmp / "d");
    first = s.port();
  }
  // The first server has closed by now, so its port is free again and is read back from
  // desktop.json.
  TestServer again(tmp / "d");
  EXPECT_EQ(again.port(), first);
}

TEST_F(Start, TakenPortFallsBackToASystemChosenOne) {
  TempDir tmp;
  auto port = testing::free_port();
  // holder keeps the port taken for the whole start and is only closed after the server's scope
  // ends.
  int holder = testing::occupy_port(port);
  ASSERT_GE(holder, 0);
  env.set("BRANTLE_DESKTOP_PORT", std::to_string(port));
  {
    TestServer s(tmp / "d");
    EXPECT_NE(s.port(), port);
    EXPECT_EQ(prefs_json(tmp / "d")["port"], s.port());
  }
  ::close(holder);
}

TEST_F(Start, InvalidSettingsFileReadsAsDefaultsAndIsRewritten) {
  TempDir tmp;
  // Each text would set close_to_tray to false if it were accepted: bytes before the opening
  // brace, a duplicate key, a port written as a fraction, and a port above 65535. Each must make
  // the whole file read as defaults.
  const std::string cases[] = {
      "\xEF\xBB\xBF{\"close_to_tray\": false}",
      R"({"close_to_tray": false, "close_to_tray": false})",
      R"({"port": 8123.0, "close_to_tray": false})",
      R"({"port": 70000, "close_to_tray": false})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto dir = tmp / "d";
    std::filesystem::create_directories(dir);
    write_file(dir / "desktop.json", text);
    TestServer s(dir);
    Prefs expected;
    // Defaults apart from the port, which is whatever the server bound.
    expected.port = s.port();
    EXPECT_EQ(s.state().prefs.snapshot(), expected);
    EXPECT_EQ(read_prefs(dir / "desktop.json"), expected);
  }
}

TEST_F(Start, UnwritableSettingsFileDoesNotStopTheStart) {
  TempDir tmp;
  auto dir = tmp / "d";
  // A folder at the settings path makes every write of desktop.json fail; the start must still go
  // on and serve requests, leaving the folder as it is.
  std::filesystem::create_directories(dir / "desktop.json");  // a folder in its place
  TestServer s(dir);
  EXPECT_NE(s.port(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "desktop.json"));
  auto reply = testing::request(s.port(), "GET", "/");
  EXPECT_TRUE(reply.ok);
}

TEST_F(Start, DataFolderThatIsAFileFails) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  Runtime runtime(1);
  // The data folder being a file, and a path that goes below that file; both must fail with
  // "Unable to create <path>: " followed by a non-empty reason.
  for (auto path : {tmp / "file", tmp / "file/below"}) {
    SCOPED_TRACE(path.string());
    auto started = start_local_server(runtime, path, std::make_shared<platform::MemoryCredentialStore>());
    ASSERT_FALSE(started.has_value());
    const std::string prefix = "Unable to create " + path.string() + ": ";
    EXPECT_EQ(started.error().substr(0, prefix.size()), prefix);
    EXPECT_GT(started.error().size(), prefix.size());
  }
  EXPECT_EQ(read_file(tmp / "file"), "x");
}

TEST_F(Start, UnopenableStoreFails) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "d/workspace.db");  // a folder where the file goes
  Runtime runtime(1);
  auto started = start_local_server(runtime, tmp / "d", std::make_shared<platform::MemoryCredentialStore>());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().rfind("Unable to open the workspace: local storage: ", 0), 0u) << started.error();
  // No settings file is written, so the start stops at the store before the settings are saved.
  EXPECT_FALSE(std::filesystem::exists(tmp / "d/desktop.json"));
}

}  // namespace
}  // namespace brantle::local
