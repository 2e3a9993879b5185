// Model downloads in brantle-headless with --test-ca-file and
// --model-catalog: a data folder on a full disk (a 1 MiB tmpfs in a private
// mount namespace).

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local/model_files.h"
#include "local/support.h"

namespace brantle::local {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads one byte at a time, so nothing past the newline is consumed. It stops at a newline, at end
// of input or a failed read, or after 20 s with no data. It returns the text without the newline,
// and an empty string if nothing arrived.
std::string read_line(int fd) {
  std::string line;
  char ch;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 20000) > 0 && ::read(fd, &ch, 1) == 1) {
    if (ch == '\n') break;
    line.push_back(ch);
  }
  return line;
}

TEST(ModelDownloadHeadless, AFullDiskFailsToSaveAndLeavesNoPartFile) {
  // Mounting the tmpfs inside a new mount namespace requires root, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::TestCa ca;
  TempDir files, work;
  // 3 MiB is three times the 1 MiB tmpfs, so the write has to fail with no space left before the
  // file is complete.
  constexpr std::uint64_t size = 3 * 1024 * 1024;
  testing::write_generated(files.path() / "ggml-base.bin", size, 3);
  testing::HttpsFiles https(files.path(), ca.file("server.pem"), ca.file("server-key.pem"));
  auto catalog = work.path() / "catalog.json";
  // The catalog file gives the "base" row the generated file's size and digest and a 2 s read
  // time-out, so the download is accepted right up to the point where the disk fills.
  std::ofstream(catalog) << Json{{"base_url", https.url() + "/ggerganov"},
                                 {"read_timeout_seconds", 2},
                                 {"models",
                                  {{"base",
                                    {{"size_bytes", size},
                                     {"sha256", testing::sha256_hex_of(files.path() / "ggml-base.bin")}}}}}}
                                .dump();
  auto data = work.path() / "data";
  fs::create_directories(data);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child does not need the read end. The parent closes the write end, so only the child holds
  // it and `read_line` sees end of input once the child exits.
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // In the shell, $0 is the data folder, $1 the headless binary, $2 the CA and $3 the catalog.
  // `exec` replaces the shell, so `pid` later names the headless process that SIGTERM must reach.
  std::vector<std::string> args = {
      "unshare", "-m", "sh", "-c",
      R"(mount -t tmpfs -o size=1m tmpfs "$0" && exec "$1" --test-ca-file "$2" --model-catalog "$3" "$0")",
      data.string(), BRANTLE_HEADLESS_PATH, ca.ca(), catalog.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "unshare", &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  std::string line = read_line(out[0]);
  auto key_at = line.find("?key=");
  ASSERT_NE(key_at, std::string::npos) << line;
  auto port = static_cast<std::uint16_t>(std::stoi(line.substr(std::string("http://127.0.0.1:").size())));
  std::string cookie = "brantle_desktop=" + line.substr(key_at + 5);
  auto call = [&](const std::string& method, const std::string& target) {
    return testing::request(port, method, target, {{"Cookie", cookie}});
  };

  EXPECT_EQ(call("POST", "/api/desktop/transcription/models/base/download").status, 202);
  Json row;
  // Polls at most 1000 times at 20 ms intervals, about 20 s in all, until the first row reports an
  // error.
  for (int i = 0; i < 1000; ++i) {
    row = Json::parse(call("GET", "/api/desktop/transcription").body)["models"][0];
    if (!row["error"].is_null()) break;
    ::usleep(20000);
  }
  EXPECT_EQ(row["error"], "Unable to save the model: No space left on device") << row.dump();
  EXPECT_EQ(row["received_bytes"], nullptr);
  EXPECT_EQ(row["installed"], false);
  // The tmpfs is only visible in the child's own mount namespace.
  auto inside = fs::path("/proc") / std::to_string(pid) / "root" / data.relative_path() / "models" / "whisper";
  EXPECT_TRUE(fs::is_directory(inside));
  EXPECT_FALSE(fs::exists(inside / "ggml-base.part"));
  // Exactly one GET: the failed save is not retried.
  EXPECT_EQ(https.gets("ggml-base.bin"), 1);

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
}

}  // namespace
}  // namespace brantle::local
