#pragma once
// Test support for the speech-model downloads: a fresh test CA, generated
// model files with their digests, a catalog that points at them, and the
// HTTPS file server (tests/support/https-files.mjs) as a child process
// steered over its standard input.
//
// Build: cmake/parts/models.cmake gives the suite NODE_EXECUTABLE,
// BRANTLE_HTTPS_FILES_SCRIPT and BRANTLE_MAKE_TEST_CA.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/local/transcription/models.h"
#include "support/temp_dir.h"

extern char** environ;

namespace brantle::testing {

// Polls `done` every 20 ms until it holds or `limit` passes; its last answer.
inline bool poll_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(40)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Writes the test CA and its leaf certificates into a temporary folder.
class TestCa {
 public:
  TestCa() {
    std::string cmd = std::string("'") + BRANTLE_MAKE_TEST_CA + "' '" + dir_.path().string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "make-test-ca failed";
  }
  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }
  std::string ca() const { return file("ca.pem").string(); }

 private:
  TempDir dir_;
};

inline std::string sha256_hex_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

// A file of `size` bytes that differ from file to file (seeded).
inline void write_generated(const std::filesystem::path& p, std::uint64_t size, std::uint32_t seed) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 16);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint64_t done = 0; done < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
    for (std::size_t i = 0; i < n; ++i) {
      x = x * 1664525u + 1013904223u;
      buf[i] = static_cast<char>(x >> 24);
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

// The file server: serves `root` over TLS with the given leaf certificate.
class HttpsFiles {
 public:
  // `extra`: further arguments of the script (for example "--layout", "files").
  HttpsFiles(const std::filesystem::path& root, const std::filesystem::path& cert, const std::filesystem::path& key,
             const std::vector<std::string>& extra = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {NODE_EXECUTABLE, BRANTLE_HTTPS_FILES_SCRIPT, "--cert",  cert.string(),
                                     "--key",         key.string(),               "--root", root.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, NODE_EXECUTABLE, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    url_ = read_line(std::chrono::seconds(30));
    if (url_.rfind("https://", 0) != 0) ADD_FAILURE() << "the file server did not start: " << url_;
  }
  ~HttpsFiles() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      // Closing its input stops it; a server that hangs is killed.
      for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (from_ >= 0) ::close(from_);
  }
  HttpsFiles(const HttpsFiles&) = delete;
  HttpsFiles& operator=(const HttpsFiles&) = delete;

  // "https://127.0.0.1:PORT"
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1))); }

  nlohmann::json command(const nlohmann::json& c) {
    std::string line = c.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ADD_FAILURE() << "write failed";
    auto reply = read_line(std::chrono::seconds(10));
    return nlohmann::json::parse(reply, nullptr, false);
  }
  void faults(const nlohmann::json& f) { command({{"faults", f}}); }
  int gets(const std::string& file) {
    auto r = command({{"count", true}});
    if (!r.is_object() || !r["gets"].contains(file)) return 0;
    return r["gets"][file].get<int>();
  }

 private:
  std::string read_line(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[4096];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string url_;
  std::string buffer_;
};

// The built-in catalog pointed at `base_url` (the server's address plus
// "/ggerganov"), with the generated files' sizes and digests for the ids
// given; other rows keep the built-in values.
struct GeneratedModel {
  std::string id;
  std::uint64_t size = 0;
  std::string sha256;
};

inline local::ModelCatalog catalog_for(const std::string& base_url, const std::vector<GeneratedModel>& files,
                                       std::chrono::seconds read_timeout = std::chrono::seconds(2)) {
  local::ModelCatalog c = local::model_catalog();
  c.base_url = base_url;
  c.read_timeout = read_timeout;
  for (const auto& f : files) {
    for (auto& m : c.models) {
      if (m.id == f.id) {
        m.size_bytes = f.size;
        m.sha256 = f.sha256;
      }
    }
  }
  return c;
}

}  // namespace brantle::testing
