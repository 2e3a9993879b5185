#pragma once
// The update service: fetches the update manifest, downloads a package,
// checks its minisign signature, puts it in place of the program and
// restarts it. Everything here blocks (network, disk): callers run it on
// the blocking pool.
//
// The manifest (JSON, served at the update endpoint):
//   {
//     "version": "0.2.1",                 semantic version, required
//     "notes": "What changed",            optional text
//     "pub_date": "2026-12-01T10:00:00Z", optional; kept only when a string
//     "platforms": {
//       "linux-x86_64": {                      the AppImage
//         "url": "https://.../Brantle-0.2.1.AppImage",  https only
//         "signature": "untrusted comment: ...\nRU...\ntrusted comment: ...\n...\n"
//       },
//       "linux-x86_64-archive": {              an installed copy
//         "url": "https://.../brantle-0.2.1.tar",
//         "signature": "..."
//       }
//     }
//   }
// "signature" is the whole text of the package's .minisig file as the
// minisign command line writes it. An offer is newer when its version is
// greater than the running one by semantic-version precedence.
//
// The two packages of Linux:
// - "linux-x86_64": one file, the AppImage, put in place of $APPIMAGE.
// - "linux-x86_64-archive", for a copy installed from the build
//   (`cmake --install`: PREFIX/bin/brantle and beside it the shell library
//   PREFIX/bin/brantle-app-VERSION.so, whose name the program carries). A
//   POSIX tar archive (ustar) of exactly two regular files with plain names:
//   "brantle", the new program, and "brantle-app-VERSION.so", its library.
//   The signature covers the whole archive. Installing it: the library goes
//   beside the old one under its own name (written, flushed, renamed), then
//   the program is renamed over the running one, the one switch from the old
//   version to the new; then the libraries of other versions are removed.
//   A crash at any point leaves the old program with its library, or the
//   new one with its library: never one with the other's.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/system/shell_bridge.h"

namespace brantle::platform {

// What a successful check keeps for the install.
struct PendingUpdate {
  UpdateInfo info;
  std::string url;        // the package for this platform
  std::string signature;  // its .minisig text, as published
};

// The package keys in the manifest's "platforms": the AppImage's (one file)
// and the installed copy's (the archive).
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
inline constexpr std::string_view kArchivePlatform = "linux-x86_64-archive";
// The largest package the install downloads.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;

// ---- Settings

struct UpdaterSettings {
  std::string endpoint;  // the configured manifest address
  std::string pubkey;    // base64 of the two-line minisign public-key file
};

// The built-in settings, with the test tool's key in place of the built-in
// one when set_test_update_pubkey was called.
UpdaterSettings updater_settings();
// Test tool only (brantle-headless --update-pubkey): reads a minisign
// public-key file and uses it for this process instead of the built-in key.
std::expected<void, std::string> set_test_update_pubkey(const std::filesystem::path& key_file);
// Whether the settings in use hold a usable key and an https endpoint.
std::expected<void, std::string> check_updater_settings();

// The manifest address: BRANTLE_DESKTOP_UPDATE_URL when set, else the
// configured one. A text that is no URL fails with the parser's message,
// a URL that is not https with "the update address must use https".
std::expected<std::string, std::string> update_endpoint(const UpdaterSettings& settings);

// ---- Versions

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  // Precedence: build metadata is ignored; a pre-release sorts before its release.
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// ---- Manifest

// The offer of `body` when it is newer than `running`, none when it is not;
// the reason when the manifest is not one (no prefix).
std::expected<std::optional<PendingUpdate>, std::string> read_manifest(
    std::string_view body, std::string_view running, std::string_view platform = kUpdatePlatform);

// One check: fetch the manifest and read it. Failures of the endpoint
// setting come back as they are; every other failure carries "Unable to
// check for updates: ".
std::expected<std::optional<PendingUpdate>, std::string> check_for_update(
    const UpdaterSettings& settings, std::string_view running, std::string_view platform = kUpdatePlatform);

// ---- Signatures

struct MinisignKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};
struct MinisignSignature {
  bool prehashed = false;  // "ED": signed over the BLAKE2b-512 of the file
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// `base64_file`: base64 of the public-key file (comment line, key line).
std::expected<MinisignKey, std::string> parse_public_key(std::string_view base64_file);
// The four lines of a .minisig file.
std::expected<MinisignSignature, std::string> parse_signature(std::string_view text);
// Checks `file` against the signature and the key, the trusted comment too.
std::expected<void, std::string> verify_file(const std::filesystem::path& file, const MinisignKey& key,
                                             const MinisignSignature& signature);

// ---- Installation

// What the install replaces: $APPIMAGE when set, else the running executable.
std::expected<std::filesystem::path, std::string> install_target();
// The package this copy takes: kUpdatePlatform for an AppImage ($APPIMAGE
// set), else kArchivePlatform.
std::string_view update_platform();

// Downloads the package into a temporary file beside `target` (at most
// `cap` bytes), verifies it against `pubkey`, gives it the target's mode,
// flushes it and renames it over `target`. On failure the target is
// untouched and the temporary file gone.
std::expected<void, std::string> install_package(const PendingUpdate& update, std::string_view pubkey,
                                                 const std::filesystem::path& target,
                                                 std::uint64_t cap = kMaxPackageBytes);

// The steps of an archive install, in order; a test can stop it after any.
enum class InstallStep {
  downloaded,      // the archive is in a temporary file beside the program
  verified,        // its signature holds
  library_written, // the new library is in a temporary file, flushed
  library_placed,  // ... and renamed to its own name
  program_written, // the new program is in a temporary file, flushed
  program_placed,  // ... and renamed over the old one: the switch
  cleaned,         // libraries of other versions and leftovers removed
};
// Called after each step; an error ends the install there, as a failure.
using InstallHook = std::function<std::expected<void, std::string>(InstallStep)>;

// Downloads the archive package (kArchivePlatform) beside `program`, checks
// it against `pubkey` and installs it as updater.h's head describes. On a
// failure before the switch the old program and library are untouched; the
// temporary files are removed.
std::expected<void, std::string> install_archive(const PendingUpdate& update, std::string_view pubkey,
                                                 const std::filesystem::path& program,
                                                 std::uint64_t cap = kMaxPackageBytes, const InstallHook& hook = {});
// The placing part alone, from an archive already checked (`archive`, any
// folder): from library_written on.
std::expected<void, std::string> place_archive(const std::filesystem::path& archive,
                                               const std::filesystem::path& program, const InstallHook& hook = {});

// Replaces the process image by `target` with the arguments the process was
// started with; every descriptor above standard error is closed on the way.
// Returns only when that failed, with the reason.
std::string restart(const std::filesystem::path& target);

// The arguments the process was started with (argv[0] included).
std::vector<std::string> launch_arguments();

}  // namespace brantle::platform
