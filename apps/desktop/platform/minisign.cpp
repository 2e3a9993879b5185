// minisign signatures (Ed25519, libsodium).
//
// Public-key file: "untrusted comment: ...\n" then base64 of
//   "Ed" | key id (8) | public key (32).
// Signature file, four lines:
//   "untrusted comment: ..."
//   base64 of "Ed" or "ED" | key id (8) | signature (64)
//     ("Ed" signs the file itself, "ED" its BLAKE2b-512)
//   "trusted comment: <text>"
//   base64 of the global signature (64) over signature | <text>

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "apps/desktop/platform/updater.h"

namespace brantle::platform {
namespace {

// The first and third lines of a minisign file must start with these prefixes; only the trusted
// one is stripped, to give the comment text.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

struct SodiumInit {
  // The function-local static runs sodium_init once, on the first call, with thread-safe
  // initialisation; its result is cached, so a failed start is never retried.
  bool ok = sodium_init() >= 0;
};

bool sodium_ready() {
  static SodiumInit once;
  return once.ok;
}

std::optional<std::vector<unsigned char>> base64(std::string_view text) {
  if (text.empty()) return std::vector<unsigned char>{};  // libsodium wants real buffers
  // Base64 never decodes to more bytes than it has characters, so text.size() bytes is enough: a
  // public-key line of 56 characters decodes to exactly 42.
  std::vector<unsigned char> out(text.size());
  std::size_t len = 0;
  // With no characters to ignore and no end pointer, the whole text must be valid base64, or
  // nullopt is returned.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Shrinks to the bytes actually written.
  out.resize(len);
  return out;
}

// The lines of `text`, each without its "\n" (and a "\r" before it).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // When no "\n" is left, substr takes the rest, so a last line without a newline is kept. A
    // trailing "\n" ends the loop without adding an empty line: "a\r\nb\n" gives {"a", "b"}.
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string hex_id(const std::array<unsigned char, 8>& id) {
  // minisign prints the id as a little-endian number.
  std::string out;
  // Writes the bytes from the last to the first, two uppercase hex digits each, giving 16
  // characters.
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[static_cast<std::size_t>(i)]);
  return out;
}

}  // namespace

std::expected<MinisignKey, std::string> parse_public_key(std::string_view base64_file) {
  // The key file as a whole is base64; its decoded text is then the two-line public-key format.
  auto file = base64(base64_file);
  if (!file) return std::unexpected(std::string("the update key is not base64"));
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected(std::string("the update key is not a minisign public key"));
  }
  auto raw = base64(lines[1]);
  // 42 bytes = 2 algorithm bytes + 8 of key id + 32 of key; only "Ed" is accepted for a key.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return std::unexpected(std::string("the update key is not a minisign public key"));
  }
  MinisignKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view text) {
  const std::string bad = "the signature is not a minisign signature";
  auto lines = lines_of(text);
  // Lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(bad);
  }
  auto raw = base64(lines[1]);
  // 74 bytes = 2 algorithm bytes + 8 of key id + 64 of signature; the second byte may be "d" or
  // "D".
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) {
    return std::unexpected(bad);
  }
  auto global = base64(lines[3]);
  if (!global || global->size() != 64) return std::unexpected(bad);
  MinisignSignature sig;
  sig.prehashed = (*raw)[1] == 'D';
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // The comment text after the prefix, already without a trailing "\r" from lines_of.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

// The checks run in order: matching key id, then the package's signature, then the global
// signature. The first failure is returned as its text.
std::expected<void, std::string> verify_file(const std::filesystem::path& file, const MinisignKey& key,
                                             const MinisignSignature& sig) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature check could not start"));
  // A key mismatch is reported before the file is opened, with both ids in minisign's hex form.
  if (sig.key_id != key.id) {
    return std::unexpected(fmt::format("the package is signed with another key ({}, expected {})",
                                       hex_id(sig.key_id), hex_id(key.id)));
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("Unable to read the update: {}", std::strerror(errno)));
  // Closer closes the descriptor on every return below, early error returns included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  bool valid = false;
  if (sig.prehashed) {
    // Streamed: the package never has to fit in memory.
    crypto_generichash_state state;
    // Unkeyed BLAKE2b with the 64-byte output, the digest the "ED" form signs.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      // An interrupted read is retried; any other read error stops with errno's text.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(fmt::format("Unable to read the update: {}", std::strerror(errno)));
      if (n == 0) break;
      crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
    }
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    valid = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data()) == 0;
  } else {
    // The older form signs the bytes themselves: map the file rather than
    // copy it.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return std::unexpected(fmt::format("Unable to read the update: {}", std::strerror(errno)));
    }
    auto size = static_cast<std::size_t>(st.st_size);
    // An empty file is never mapped, so it is verified as zero bytes at a valid non-null pointer.
    const unsigned char* data = reinterpret_cast<const unsigned char*>("");
    void* map = nullptr;
    if (size > 0) {
      map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map == MAP_FAILED) {
        return std::unexpected(fmt::format("Unable to read the update: {}", std::strerror(errno)));
      }
      data = static_cast<const unsigned char*>(map);
    }
    valid = crypto_sign_verify_detached(sig.signature.data(), data, size, key.key.data()) == 0;
    // For an empty file map stays null and nothing is unmapped.
    if (map) ::munmap(map, size);
  }
  if (!valid) return std::unexpected(std::string("the package's signature does not match"));

  // The global signature covers the 64 signature bytes followed by the trusted comment's bytes.
  // Changing either the comment or the signature makes this check fail.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("the signature's trusted comment does not match"));
  }
  return {};
}

}  // namespace brantle::platform
