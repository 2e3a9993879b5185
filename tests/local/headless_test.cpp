// brantle-headless run as a child process, as a user or a script runs it.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>


#include "local/support.h"

extern char** environ;

namespace brantle::local {
namespace {

using testing::TempDir;

// Holds the pid and the parent's read ends of the child's stdout and stderr pipes. The test closes
// out and err itself.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts the headless binary with `args` after the program path, with stdout and stderr each piped
// back to the parent.
Child spawn_headless(const std::vector<std::string>& args) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<char*> argv;
  std::string exe = BRANTLE_HEADLESS_PATH;
  argv.push_back(exe.data());
  // argv needs non-const char*, so the arguments are copied. `exe` and `copy` must outlive the
  // posix_spawn call.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  // The parent closed both write ends above, so read_all sees EOF once the child exits.
  c.out = out[0];
  c.err = err[0];
  return c;
}

// Reads until a line break (or EOF / 20 s).
std::string read_line(int fd) {
  // Unlike Headless, this keeps the trailing '\n', and parse_start_line requires it.
  std::string line;
  char ch;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 20000) > 0 && ::read(fd, &ch, 1) == 1) {
    line.push_back(ch);
    if (ch == '\n') break;
  }
  return line;
}

std::string read_all(int fd) {
  // Blocks until EOF, so call it only after the child has ended or closed the stream.
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
  return all;
}

// "http://127.0.0.1:{port}/__brantle/start?key={64 hex digits}\n", exactly.
std::optional<std::pair<std::uint16_t, std::string>> parse_start_line(const std::string& line) {
  const std::string head = "http://127.0.0.1:", mid = "/__brantle/start?key=";
  // rfind(head, 0) == 0 tests that the line starts with head.
  if (line.rfind(head, 0) != 0) return std::nullopt;
  std::size_t at = head.size(), digits = 0;
  while (at + digits < line.size() && std::isdigit(static_cast<unsigned char>(line[at + digits]))) ++digits;
  // Between 1 and 5 digits must come directly before mid. "99999" passes here and fails the range
  // check below.
  if (digits == 0 || digits > 5 || line.compare(at + digits, mid.size(), mid) != 0) return std::nullopt;
  std::string token = line.substr(at + digits + mid.size());
  // 65 is 64 key characters plus the final '\n'. Any text after the newline changes the size and
  // rejects the line.
  if (token.size() != 65 || token.back() != '\n') return std::nullopt;
  token.pop_back();
  // Only lowercase hex is accepted.
  if (token.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  unsigned long port = std::stoul(line.substr(at, digits));
  // Rejects port 0 and five-digit values above 65535.
  if (port == 0 || port > 65535) return std::nullopt;
  return std::make_pair(static_cast<std::uint16_t>(port), token);
}

// Waits without a timeout, so a child that ignores `sig` hangs the test.
int stop(Child& c, int sig) {
  ::kill(c.pid, sig);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  return status;
}

// Runs twice on one data folder, which is named only by BRANTLE_DESKTOP_DATA with no argument. The
// port variables are removed from the environment. The first run is stopped with SIGTERM and the
// second with SIGINT.
TEST(Headless, PrintsTheStartAddressAndRunsUntilStopped) {
  TempDir tmp;
  testing::EnvGuard env;
  env.unset("BRANTLE_DESKTOP_PORT");
  env.unset("MOSSA_DESKTOP_PORT");
  env.set("BRANTLE_DESKTOP_DATA", (tmp / "data").string());

  std::string tokens[2];
  for (int run = 0; run < 2; ++run) {
    Child c = spawn_headless({});
    std::string line = read_line(c.out);
    auto address = parse_start_line(line);
    ASSERT_TRUE(address.has_value()) << line;
    tokens[run] = address->second;
    auto port = address->first;
    EXPECT_TRUE(std::filesystem::exists(tmp / "data/workspace.db"));
    // The printed port must equal the port saved in desktop.json.
    EXPECT_EQ(read_prefs(tmp / "data/desktop.json").port, port);
    EXPECT_TRUE(testing::request(port, "GET", "/").ok);

    int status = stop(c, run == 0 ? SIGTERM : SIGINT);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_all(c.out), "");  // exactly one line
    std::string err = read_all(c.err);
    // The key must not appear in the standard error output.
    EXPECT_EQ(err.find(tokens[run]), std::string::npos);
    ::close(c.out);
    ::close(c.err);
  }
  // Each start prints a new key.
  EXPECT_NE(tokens[0], tokens[1]);
}

TEST(Headless, FirstArgumentNamesTheDataFolderAndFailuresGoToStandardError) {
  TempDir tmp;
  testing::write_file(tmp / "file", "x");
  // A regular file given as the data folder must make the program exit with status 1, print
  // nothing on stdout and print a message that starts with "Unable to create <path>: ".
  Child c = spawn_headless({(tmp / "file").string()});
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_all(c.out), "");
  EXPECT_EQ(read_all(c.err).rfind("Unable to create " + (tmp / "file").string() + ": ", 0), 0u);
  ::close(c.out);
  ::close(c.err);
}

// libcurl write callback. Returning size * n tells libcurl that every byte was taken.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// As the desktop window does it: open the start address, keep the cookie,
// follow the redirect to the interface, load its script and call the API.
TEST(Headless, WebViewRoadWithACookieKeepingClient) {
  TempDir tmp;
  testing::EnvGuard env;
  env.unset("BRANTLE_DESKTOP_PORT");
  env.unset("MOSSA_DESKTOP_PORT");
  env.unset("BRANTLE_DESKTOP_RUNTIME");
  env.unset("MOSSA_DESKTOP_RUNTIME");
  Child c = spawn_headless({(tmp / "data").string()});
  std::string start = read_line(c.out);
  ASSERT_FALSE(start.empty());
  // Drops the '\n' that read_line kept.
  start.pop_back();
  // origin is the scheme, host and port, up to "/__brantle".
  std::string origin = start.substr(0, start.find("/__brantle"));

  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string body;
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // cookie engine on, in memory
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // Each GET clears `body` first and returns the HTTP status, which is 0 if no response arrived.
  auto get = [&](const std::string& url) {
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
  };

  // Before the session start every path is refused.
  EXPECT_EQ(get(origin + "/"), 401);

  // The start address redirects. With FOLLOWLOCATION the status is that of the final page, which
  // must be origin + "/".
  EXPECT_EQ(get(start), 200);
  char* final_url = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url);
  EXPECT_EQ(std::string(final_url), origin + "/");
  EXPECT_NE(body.find("<head>\n    <meta name=\"brantle-runtime\" content=\"desktop\" />"), std::string::npos);

  // Takes the first "/assets/" path in the page up to the next '"' and fetches it from the same
  // origin.
  auto at = body.find("/assets/");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(get(origin + body.substr(at, body.find('"', at) - at)), 200);
  // Works only because the cookie set by the start address is replayed from curl's in-memory
  // cookie store.
  EXPECT_EQ(get(origin + "/api/auth/me"), 200);
  EXPECT_NE(body.find("\"role\":\"admin\""), std::string::npos);
  EXPECT_EQ(get(origin + "/api/teamspaces"), 200);
  EXPECT_EQ(body, "[]");

  curl_easy_cleanup(curl);
  int status = stop(c, SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(c.out);
  ::close(c.err);
}

// Favorites, their offline pin and the system settings of a run without a
// shell, as a client of the child process sees them.
TEST(Headless, FavoritesAndSystemSettingsWithoutAShell) {
  TempDir tmp;
  testing::EnvGuard env;
  env.unset("BRANTLE_DESKTOP_PORT");
  env.unset("MOSSA_DESKTOP_PORT");
  Child c = spawn_headless({(tmp / "data").string()});
  auto address = parse_start_line(read_line(c.out));
  ASSERT_TRUE(address.has_value());
  const auto port = address->first;
  const std::vector<std::pair<std::string, std::string>> cookie = {{"Cookie", "brantle_desktop=" + address->second}};
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
    auto headers = cookie;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return testing::request(port, method, target, headers, body);
  };
  const auto prefs = tmp / "data/desktop.json";
  // A fixed page id that no page in this workspace has.
  const std::string page = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

  EXPECT_EQ(call("PUT", "/api/favorites/" + page).status, 204);
  // A second PUT also answers 204 and, as the next check shows, leaves a single entry.
  EXPECT_EQ(call("PUT", "/api/favorites/" + page).status, 204);
  EXPECT_EQ(call("GET", "/api/favorites").body, R"({"page_ids":[")" + page + R"("]})");
  EXPECT_EQ(read_prefs(prefs).favorites, std::vector<std::string>{page});
  EXPECT_EQ(call("DELETE", "/api/favorites/" + page).status, 204);
  EXPECT_EQ(call("GET", "/api/favorites").body, R"({"page_ids":[]})");
  // After the favorite is removed, the offline list still shows the page as "pinned" with null
  // title and icon.
  EXPECT_EQ(call("GET", "/api/desktop/offline").body,
            R"({"items":[{"icon":null,"id":")" + page + R"(","reason":"pinned","title":null}],"whole":false})");
  // "x" is not a page id, so the server answers 400.
  EXPECT_EQ(call("DELETE", "/api/favorites/x").status, 400);

  EXPECT_EQ(call("GET", "/api/desktop/system").body, R"({"available":false})");
  const std::string before = testing::read_file(prefs);
  auto refused = call("PATCH", "/api/desktop/system", R"({"notifications":false})");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":"This feature is not available in the desktop app"})");
  // The refused PATCH must leave desktop.json byte for byte unchanged.
  EXPECT_EQ(testing::read_file(prefs), before);
  EXPECT_EQ(call("GET", "/api/desktop/issues").body, "[]");
  EXPECT_EQ(call("GET", "/api/desktop/queue").body, R"({"changes":[],"total":0})");

  int status = stop(c, SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(c.out);
  ::close(c.err);
}

}  // namespace
}  // namespace brantle::local
