#pragma once
// Test support for updates: the fixture signing key (tests/fixtures/updates,
// a test key), packages signed with the minisign command line, and an
// update site on loopback (tests/support/https-files.mjs over TLS with a
// certificate of make-test-ca) serving latest.json and packages.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "local/model_files.h"
#include "support/temp_dir.h"

namespace brantle::testing {

inline std::filesystem::path update_key_dir() { return std::filesystem::path(BRANTLE_SOURCE_DIR) / "tests/fixtures/updates"; }
inline std::filesystem::path update_secret_key() { return update_key_dir() / "test-key.key"; }
inline std::filesystem::path update_public_key() { return update_key_dir() / "test-key.pub"; }

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Base64 of a public-key file, as the configuration holds a key.
inline std::string pubkey_setting(const std::filesystem::path& pub = update_public_key()) {
  std::string bytes = file_bytes(pub);
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

inline std::string shell_quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The .minisig text of `file`, made by `minisign -S` with `secret` (the
// fixture key by default); `legacy` signs the file itself ("Ed").
inline std::string minisign_sign(const std::filesystem::path& file,
                                 const std::filesystem::path& secret = update_secret_key(), bool legacy = false) {
  auto sig = file.string() + ".minisig";
  std::string cmd = "minisign -S -q " + std::string(legacy ? "-l " : "") + "-s " + shell_quoted(secret) + " -m " +
                    shell_quoted(file) + " -x " + shell_quoted(sig) + " -t 'test package' </dev/null >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return file_bytes(sig);
}

// A fresh key pair in `dir` (secret.key, public.pub): "another key".
inline void minisign_keypair(const std::filesystem::path& dir) {
  std::string cmd = "minisign -G -W -f -p " + shell_quoted(dir / "public.pub") + " -s " + shell_quoted(dir / "secret.key") +
                    " </dev/null >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The update site: files under root() served at https://127.0.0.1:PORT/<path>.
class UpdateSite {
 public:
  UpdateSite() : files_(dir_.path() / "site", ca_.file("server.pem"), ca_.file("server-key.pem"), {"--layout", "files"}) {}

  const std::filesystem::path root() const { return dir_.path() / "site"; }
  std::string ca() const { return ca_.ca(); }
  std::string url(const std::string& path) const { return files_.url() + "/" + path; }
  std::string manifest_url() const { return url("desktop/latest.json"); }
  HttpsFiles& files() { return files_; }

  // Writes a package of `bytes` at pkg/<name> and signs it; returns its .minisig text.
  std::string put_package(const std::string& name, const std::string& bytes) {
    put_bytes(root() / "pkg" / name, bytes);
    return minisign_sign(root() / "pkg" / name);
  }
  // latest.json offering `version` with the package pkg/<name> for
  // `platform` (the AppImage's by default).
  void put_manifest(const std::string& version, const std::string& name, const std::string& signature,
                    nlohmann::json pub_date = "2026-12-01T10:00:00Z", const std::string& platform = "linux-x86_64") {
    nlohmann::json m = {{"version", version},
                        {"notes", "Faster sync"},
                        {"platforms", {{platform, {{"url", url("pkg/" + name)}, {"signature", signature}}}}}};
    if (!pub_date.is_null()) m["pub_date"] = pub_date;
    put_bytes(root() / "desktop/latest.json", m.dump());
  }
  void put_manifest_text(const std::string& text) { put_bytes(root() / "desktop/latest.json", text); }

 private:
  TempDir dir_;
  TestCa ca_;
  HttpsFiles files_;
};

}  // namespace brantle::testing
