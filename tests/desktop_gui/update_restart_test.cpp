// Installing an update in a running desktop program: the package replaces
// the program file and the same process runs it with its original
// arguments, keeping nothing of the old run but standard input and output.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "desktop_gui/process.h"
#include "local/update_site.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace brantle::testing {
namespace {

constexpr auto kStartLimit = 120s;  // WebKit's first start on a busy machine

struct HttpReply {
  int status = 0;  // 0: the connection ended without a reply
  std::string head;
  std::string body;
};

// One request on a fresh loopback connection (Connection: close).
HttpReply http(std::uint16_t port, const std::string& method, const std::string& target, const std::string& cookie) {
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return reply;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  req += "\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return reply;
  }
  std::string raw;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  reply.head = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  return reply;
}

struct StartAddress {
  std::uint16_t port = 0;
  std::string key;
};

// The start addresses printed so far, in order.
std::vector<StartAddress> start_addresses(const std::string& out) {
  static const std::regex line(R"(http://127\.0\.0\.1:(\d+)/__brantle/start\?key=([0-9a-f]+))");
  std::vector<StartAddress> found;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    found.push_back({static_cast<std::uint16_t>(std::stoi((*it)[1].str())), (*it)[2].str()});
  }
  return found;
}

// The session cookie for a start address.
std::string session(const StartAddress& at) {
  auto r = http(at.port, "GET", "/__brantle/start?key=" + at.key, "");
  static const std::regex cookie(R"(Set-Cookie: (brantle_desktop=[0-9a-f]+))", std::regex::icase);
  std::smatch m;
  return std::regex_search(r.head, m, cookie) ? m[1].str() : "";
}

// The sockets and pipes the process holds ("socket:[123]", "pipe:[456]").
std::set<std::string> sockets_and_pipes(pid_t pid) {
  std::set<std::string> held;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[") || target.starts_with("pipe:[")) held.insert(target);
  }
  return held;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// How the program under test is installed.
enum class Layout {
  // One file, as an AppImage: brantle-headless (with its shell library
  // beside it, as inside the image) and APPIMAGE naming it.
  appimage,
  // `cmake --install` into a prefix, with brantle-headless, the same loader
  // with the test options, in place of bin/brantle.
  installed,
};

// The program started in desktop mode with the update site's CA, the test
// key and the site's manifest.
struct Installed {
  TempDir dir;
  UpdateSite site;
  Layout layout;
  fs::path program;
  fs::path data = dir / "data";
  std::vector<std::string> args;
  std::optional<Child> child;
  StartAddress first;

  explicit Installed(Layout how = Layout::appimage) : layout(how) {
    if (layout == Layout::appimage) {
      program = dir / "bin" / "brantle-headless";
      fs::create_directories(program.parent_path());
      fs::copy_file(BRANTLE_HEADLESS_PATH, program);
      fs::copy_file(fs::path(BRANTLE_BINARY_DIR) / BRANTLE_APP_LIBRARY, program.parent_path() / BRANTLE_APP_LIBRARY);
    } else {
      const fs::path prefix = dir / "prefix";
      EXPECT_EQ(shell(std::string(BRANTLE_CMAKE_COMMAND) + " --install '" + BRANTLE_BINARY_DIR + "' --prefix '" +
                      prefix.string() + "' >/dev/null 2>&1; echo $?"),
                "0");
      program = prefix / "bin" / "brantle";
      fs::remove(program);
      fs::copy_file(BRANTLE_HEADLESS_PATH, program);
    }
    ::chmod(program.c_str(), 0755);
    args = {program.string(), "--test-ca-file", site.ca(), "--update-pubkey", update_public_key().string(),
            "--desktop"};
    std::map<std::string, std::optional<std::string>> env{{"BRANTLE_DESKTOP_DATA", data.string()},
                                                         {"BRANTLE_DESKTOP_QUIET", "1"},
                                                         {"BRANTLE_DESKTOP_UPDATE_URL", site.manifest_url()},
                                                         {"BRANTLE_DESKTOP_PORT", std::nullopt},
                                                         {"APPIMAGE", std::nullopt}};
    if (layout == Layout::appimage) env["APPIMAGE"] = program.string();
    child.emplace(args, env, dir / "out.txt", dir / "err.txt");
    auto seen = wait_for([&] { return start_addresses(child->out()).empty() ? "" : "yes"; }, kStartLimit);
    EXPECT_FALSE(seen.empty()) << child->err();
    if (!seen.empty()) first = start_addresses(child->out())[0];
  }

  // Offers `package` as version `version` and asks the program to install it.
  HttpReply install(const std::string& package, const std::string& version = "0.2.1") {
    const std::string name = "brantle-" + version + (layout == Layout::appimage ? "" : ".tar");
    std::string sig = site.put_package(name, package);
    site.put_manifest(version, name, sig, "2026-12-01T10:00:00Z",
                      layout == Layout::appimage ? "linux-x86_64" : "linux-x86_64-archive");
    std::string cookie = session(first);
    EXPECT_FALSE(cookie.empty());
    auto checked = http(first.port, "POST", "/api/desktop/update/check", cookie);
    EXPECT_EQ(checked.status, 200) << checked.body;
    auto status = nlohmann::json::parse(checked.body, nullptr, false);
    EXPECT_EQ(status["update"]["version"], version) << checked.body;
    checked_before_install = status["checked_at"];
    return http(first.port, "POST", "/api/desktop/update/install", cookie);
  }
  nlohmann::json checked_before_install;
};

TEST(UpdateRestart, TheSameProcessRunsTheNewProgramWithItsArguments) {
  Installed app;
  ASSERT_NE(app.first.port, 0);
  ino_t before = inode_of(app.program);
  // The "new version": writes its pid and arguments beside itself, then waits.
  const std::string package =
      "#!/bin/sh\n"
      "out=\"$(dirname \"$0\")/restarted.txt\"\n"
      "echo \"$$\" > \"$out.tmp\"\n"
      "for a in \"$@\"; do echo \"$a\" >> \"$out.tmp\"; done\n"
      "mv \"$out.tmp\" \"$out\"\n"
      "exec sleep 600\n";
  auto reply = app.install(package);
  // The process is replaced while it answers: the connection just ends.
  EXPECT_EQ(reply.status, 0) << reply.head << reply.body;

  fs::path written = app.program.parent_path() / "restarted.txt";
  ASSERT_FALSE(wait_for([&] { return fs::exists(written) ? "yes" : ""; }, 60s).empty()) << app.child->err();
  std::string expected = std::to_string(app.child->pid()) + "\n";
  for (std::size_t i = 1; i < app.args.size(); ++i) expected += app.args[i] + "\n";
  EXPECT_EQ(read_text(written), expected);
  EXPECT_EQ(read_text(app.program), package);
  EXPECT_NE(inode_of(app.program), before);
  EXPECT_EQ(mode_of(app.program), 0755u);
  EXPECT_EQ(app.program.parent_path() / "brantle-headless", app.program);
  // No leftover of the download beside the program.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(app.program.parent_path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"brantle-headless", BRANTLE_APP_LIBRARY, "restarted.txt"}));
}

TEST(UpdateRestart, TheRestartedProgramComesBackOnItsPortWithNothingOfTheOldRun) {
  Installed app;
  ASSERT_NE(app.first.port, 0);
  pid_t pid = app.child->pid();
  ASSERT_FALSE(wait_for([&] { return brantle_window(pid); }, kStartLimit).empty());
  auto old_held = sockets_and_pipes(pid);
  ASSERT_FALSE(old_held.empty());

  auto reply = app.install(read_text(BRANTLE_HEADLESS_PATH));
  EXPECT_EQ(reply.status, 0) << reply.head << reply.body;

  // The same pid prints a new start address: the port saved in desktop.json.
  auto seen = wait_for([&] { return start_addresses(app.child->out()).size() >= 2 ? "yes" : ""; }, kStartLimit);
  ASSERT_FALSE(seen.empty()) << app.child->out() << app.child->err();
  ASSERT_FALSE(app.child->wait_exit(0ms)) << "the program ended";
  auto second = start_addresses(app.child->out())[1];
  EXPECT_NE(second.key, app.first.key);
  auto prefs = nlohmann::json::parse(read_text(app.data / "desktop.json"), nullptr, false);
  EXPECT_EQ(prefs["port"], app.first.port);
  EXPECT_EQ(second.port, app.first.port);
  EXPECT_EQ(read_text(app.program), read_text(BRANTLE_HEADLESS_PATH));

  // It serves, and the update state starts afresh.
  auto status = http(second.port, "GET", "/api/desktop/update", session(second));
  EXPECT_EQ(status.status, 200);
  auto fresh = nlohmann::json::parse(status.body, nullptr, false);
  EXPECT_EQ(fresh["available"], true) << status.body;
  EXPECT_EQ(fresh["installing"], false) << status.body;
  // On a slow machine the new run's own first check (20 s after its start)
  // may have run already; nothing of the old run's check is left either way.
  if (fresh["checked_at"].is_null()) {
    EXPECT_EQ(status.body,
              R"({"available":true,"checked_at":null,"checking":false,"error":null,"installing":false,"update":null,"version":"0.2.0"})");
  } else {
    EXPECT_NE(fresh["checked_at"], app.checked_before_install) << status.body;
  }
  // Its window is back.
  EXPECT_FALSE(wait_for([&] { return brantle_window(pid); }, kStartLimit).empty());
  // Not one socket or pipe of the old run is still open.
  for (const auto& held : sockets_and_pipes(pid)) EXPECT_FALSE(old_held.count(held)) << held;
}

// An installed copy takes the archive: the program and its library are
// both the next version's after the restart, and nothing else is left.
TEST(UpdateRestart, AnInstalledCopyRestartsAsTheNextVersionWithItsOwnLibrary) {
  Installed app(Layout::installed);
  ASSERT_NE(app.first.port, 0);
  pid_t pid = app.child->pid();
  const fs::path bin = app.program.parent_path();
  const std::string old_library = BRANTLE_APP_LIBRARY;
  const std::string new_library = "brantle-app-" BRANTLE_NEXT_VERSION_TEXT ".so";
  ASSERT_TRUE(fs::exists(bin / old_library));

  // The package: the next build's loader (with the test options, as the
  // running one) and its library.
  const fs::path staging = app.dir / "package";
  fs::create_directories(staging);
  fs::copy_file(fs::path(BRANTLE_NEXT_DIR) / "brantle-headless", staging / "brantle");
  fs::copy_file(fs::path(BRANTLE_NEXT_DIR) / new_library, staging / new_library);
  ASSERT_EQ(shell("tar --format=ustar -C '" + staging.string() + "' -cf '" + (app.dir / "package.tar").string() +
                  "' brantle " + new_library + "; echo $?"),
            "0");
  auto reply = app.install(read_text(app.dir / "package.tar"), BRANTLE_NEXT_VERSION_TEXT);
  EXPECT_EQ(reply.status, 0) << reply.head << reply.body;

  auto seen = wait_for([&] { return start_addresses(app.child->out()).size() >= 2 ? "yes" : ""; }, kStartLimit);
  ASSERT_FALSE(seen.empty()) << app.child->out() << app.child->err();
  ASSERT_FALSE(app.child->wait_exit(0ms)) << "the program ended";
  auto second = start_addresses(app.child->out())[1];
  auto status = http(second.port, "GET", "/api/desktop/update", session(second));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(nlohmann::json::parse(status.body, nullptr, false)["version"], BRANTLE_NEXT_VERSION_TEXT) << status.body;
  // Every file the process runs from is the new version's.
  EXPECT_EQ(read_text(app.program), read_text(staging / "brantle"));
  EXPECT_EQ(names_in(bin), (std::set<std::string>{"brantle", new_library}));
  const std::string maps = read_text("/proc/" + std::to_string(pid) + "/maps");
  EXPECT_NE(maps.find((bin / new_library).string()), std::string::npos);
  EXPECT_EQ(maps.find(old_library), std::string::npos);
  EXPECT_FALSE(wait_for([&] { return brantle_window(pid); }, kStartLimit).empty());
}

}  // namespace
}  // namespace brantle::testing
