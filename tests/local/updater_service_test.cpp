// The update service: versions, the manifest, minisign signatures, the
// endpoint setting and the installation over a target file, against
// packages signed by the minisign command line and served over TLS on
// loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "apps/desktop/platform/updater.h"
#include "local/support.h"
#include "local/update_site.h"
#include "brantle-core/client/server_client.h"

namespace brantle::platform {
namespace {

using testing::file_bytes;
using testing::put_bytes;
using testing::TempDir;
using testing::UpdateSite;

TEST(SemanticVersions, CompareByPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  };
  const Case cases[] = {
      {"0.2.1", "0.2.0", 1},
      {"0.2.0", "0.2.0", 0},
      {"0.10.0", "0.9.9", 1},
      {"1.0.0", "0.99.99", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    auto a = parse_semantic_version(c.a);
    auto b = parse_semantic_version(c.b);
    // ASSERT stops at the first pair that fails to parse, so the dereferences below never touch an
    // empty result.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    auto got = *a <=> *b;
    // got is an ordering, not an int, so it is folded to -1, 0 or 1 by comparing it with zero
    // before it is matched against the case.
    int sign = got < 0 ? -1 : got > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.order) << c.a << " vs " << c.b;
  }
}

// Each string must be refused: too few or too many numeric fields, a leading 'v' or space, a
// leading zero in a numeric field or a numeric pre-release identifier, an empty pre-release or
// build part, a non-digit field, an empty field, and an underscore in an identifier.
TEST(SemanticVersions, RefuseWhatIsNotOne) {
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.x",
                          "1..0", " 1.0.0", "1.0.0-a_b"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << "'" << bad << "'";
  }
}

// A signature made once for the manifest cases (its package is not fetched).
const std::string& some_signature() {
  // The lambda runs once, on the first call, so minisign is spawned only once however many
  // manifest cases ask; the string keeps the .minisig text that minisign_sign read from its file.
  static const std::string sig = [] {
    TempDir dir;
    put_bytes(dir / "pkg", "package");
    return testing::minisign_sign(dir / "pkg");
  }();
  return sig;
}

// A well-formed manifest with one linux-x86_64 package; the tests change one field at a time from
// this base, so each failure can be traced to that field.
nlohmann::json manifest(const std::string& version) {
  return {{"version", version},
          {"notes", "Faster sync"},
          {"pub_date", "2026-12-01T10:00:00Z"},
          {"platforms",
           {{"linux-x86_64", {{"url", "https://updates.example/brantle-0.2.1"}, {"signature", some_signature()}}}}}};
}

TEST(UpdateManifest, ANewerVersionIsOfferedWithItsPackage) {
  auto found = read_manifest(manifest("0.2.1").dump(), "0.2.0");
  ASSERT_TRUE(found) << found.error();
  // found is checked twice: first that the manifest was read, then that an update is offered,
  // since a valid manifest for a version that is not newer succeeds with nothing inside.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->info, (UpdateInfo{"0.2.1", "Faster sync", "2026-12-01T10:00:00Z"}));
  EXPECT_EQ((*found)->url, "https://updates.example/brantle-0.2.1");
  EXPECT_EQ((*found)->signature, some_signature());
}

TEST(UpdateManifest, DateOnlyWhenPubDateIsAString) {
  // A pub_date that is a number, null or an object gives no date rather than an error, so only a
  // JSON string fills info.date.
  for (nlohmann::json date : {nlohmann::json(1764583200), nlohmann::json(nullptr), nlohmann::json::object()}) {
    auto m = manifest("0.2.1");
    m["pub_date"] = date;
    auto found = read_manifest(m.dump(), "0.2.0");
    ASSERT_TRUE(found && *found) << date;
    EXPECT_EQ((*found)->info.date, std::nullopt) << date;
  }
  // With both pub_date and notes removed, the manifest is still accepted and both optional fields
  // of UpdateInfo come back empty.
  auto m = manifest("0.2.1");
  m.erase("pub_date");
  m.erase("notes");
  auto found = read_manifest(m.dump(), "0.2.0");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->info, (UpdateInfo{"0.2.1", std::nullopt, std::nullopt}));
}

TEST(UpdateManifest, SameOrOlderVersionsOfferNothing) {
  // None of these ranks above 0.2.0: 0.2.0-rc.1 is a pre-release of it and 0.2.0+rebuild differs
  // only in ignored build metadata, so read_manifest succeeds but offers nothing.
  for (const char* v : {"0.2.0", "0.1.9", "0.2.0-rc.1", "0.2.0+rebuild"}) {
    auto found = read_manifest(manifest(v).dump(), "0.2.0");
    ASSERT_TRUE(found) << v << ": " << found.error();
    EXPECT_FALSE(*found) << v;
  }
}

// Each case spoils one part of the base manifest and expects this exact message; a numeric version
// reads like a missing one, and a missing platforms object like one without linux-x86_64.
TEST(UpdateManifest, BadManifestsFailWithTheReason) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // with applies a mutator to a fresh copy of the base manifest and returns its JSON text, so no
  // case sees another's edits.
  auto with = [](auto change) {
    auto m = manifest("0.2.1");
    change(m);
    return m.dump();
  };
  const Case cases[] = {
      {"not json", "<html>", "the manifest is not a JSON object"},
      {"array", "[]", "the manifest is not a JSON object"},
      {"no version", with([](auto& m) { m.erase("version"); }), "the manifest has no version"},
      {"numeric version", with([](auto& m) { m["version"] = 2; }), "the manifest has no version"},
      {"not semantic", with([](auto& m) { m["version"] = "0.3"; }), "the manifest's version 0.3 is not a semantic version"},
      {"no platforms", with([](auto& m) { m.erase("platforms"); }), "the manifest has no package for linux-x86_64"},
      {"other platform",
       with([](auto& m) { m["platforms"] = {{"windows-x86_64", m["platforms"]["linux-x86_64"]}}; }),
       "the manifest has no package for linux-x86_64"},
      {"no url", with([](auto& m) { m["platforms"]["linux-x86_64"].erase("url"); }),
       "the manifest's linux-x86_64 package has no url"},
      {"http url", with([](auto& m) { m["platforms"]["linux-x86_64"]["url"] = "http://updates.example/p"; }),
       "the update address must use https"},
      {"no signature", with([](auto& m) { m["platforms"]["linux-x86_64"].erase("signature"); }),
       "the manifest's linux-x86_64 package has no signature"},
      {"not a signature", with([](auto& m) { m["platforms"]["linux-x86_64"]["signature"] = "RWQ..."; }),
       "the signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto found = read_manifest(c.body, "0.2.0");
    ASSERT_FALSE(found) << c.name;
    // The whole message is compared, so any change in the wording of these errors breaks this
    // test.
    EXPECT_EQ(found.error(), c.error) << c.name;
  }
}

// With both variables unset, the configured address comes back unchanged; once
// BRANTLE_DESKTOP_UPDATE_URL is set, its value replaces the configured one, and a bad value yields
// an error rather than falling back.
TEST(UpdateEndpoint, TheVariableReplacesTheConfiguredAddress) {
  testing::EnvGuard env;
  // Both names are cleared first so that a value already in the process's environment cannot
  // change the first expectation.
  env.unset("BRANTLE_DESKTOP_UPDATE_URL");
  env.unset("MOSSA_DESKTOP_UPDATE_URL");
  UpdaterSettings s{"https://updates.brantle.invalid/desktop/latest.json", ""};
  EXPECT_EQ(update_endpoint(s), "https://updates.brantle.invalid/desktop/latest.json");

  struct Case {
    const char* value;
    // want holds either the address or the error message, and comparing two std::expected values
    // compares whichever side is present.
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {"https://127.0.0.1:4443/desktop/latest.json", "https://127.0.0.1:4443/desktop/latest.json"},
      {"not a url", std::unexpected(std::string("relative URL without a base"))},
      {"http://127.0.0.1:4443/desktop/latest.json", std::unexpected(std::string("the update address must use https"))},
  };
  for (const auto& c : cases) {
    env.set("BRANTLE_DESKTOP_UPDATE_URL", c.value);
    EXPECT_EQ(update_endpoint(s), c.want) << c.value;
  }
}

TEST(UpdateSettings, TheBuiltInKeyAndEndpointAreUsable) {
  // The placeholder endpoint stays under the reserved .invalid domain
  // until the maintainers configure theirs.
  auto s = updater_settings();
  EXPECT_TRUE(s.endpoint.starts_with("https://")) << s.endpoint;
  EXPECT_TRUE(s.endpoint.ends_with("/desktop/latest.json")) << s.endpoint;
  // The built-in key setting must have exactly this length and also parse, so a wrongly pasted key
  // fails here.
  EXPECT_EQ(s.pubkey.size(), 152u);
  EXPECT_TRUE(parse_public_key(s.pubkey));
  EXPECT_TRUE(check_updater_settings());
  // It is not the test key.
  EXPECT_NE(s.pubkey, testing::pubkey_setting());
}

// pubkey_setting encodes the whole .pub file, so parse_public_key decodes it and reads it line by
// line: the comment line first, then the key line.
TEST(UpdateSettings, PublicKeysAreReadByLines) {
  auto key = parse_public_key(testing::pubkey_setting());
  ASSERT_TRUE(key) << key.error();
  // The comment's length is not checked: a longer one reads the same.
  std::string pub = file_bytes(testing::update_public_key());
  TempDir dir;
  // Everything after the first newline of the fixture key is kept and only the comment line is
  // replaced, so the key bytes and the id must come out equal.
  put_bytes(dir / "long.pub", "untrusted comment: a longer comment than the command line writes\n" +
                                  pub.substr(pub.find('\n') + 1));
  auto same = parse_public_key(testing::pubkey_setting(dir / "long.pub"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->key, key->key);
  EXPECT_EQ(same->id, key->id);

  // Refused: text that is not base64, the encoding of a file that does not exist (file_bytes reads
  // it as no bytes), and a fixed encoded string.
  for (std::string bad : {std::string("not base64!"), testing::pubkey_setting(dir / "missing.pub"),
                          std::string("dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRCg==")}) {
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  }
}

// ---- Signatures over real files

struct Signed {
  TempDir dir;
  std::filesystem::path file;
  std::string sig;
};

// For both forms minisign writes, parse_signature must read the comment given with -t and
// verify_file must accept the untouched file; prehashed is true for the default form and false for
// the legacy one made with -l.
TEST(MinisignSignatures, GoodSignaturesOfBothFormsPass) {
  auto key = parse_public_key(testing::pubkey_setting());
  ASSERT_TRUE(key);
  for (bool legacy : {false, true}) {
    TempDir dir;
    put_bytes(dir / "pkg", std::string(100000, 'x') + "end");
    auto sig = parse_signature(testing::minisign_sign(dir / "pkg", testing::update_secret_key(), legacy));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "test package");
    auto ok = verify_file(dir / "pkg", *key, *sig);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
  }
}

// Each case signs the same content, then spoils the package or the signature text; the spoiled
// text must still parse, so the failure comes from verify_file, and its message is matched by
// prefix only.
TEST(MinisignSignatures, EveryMismatchFails) {
  auto key = parse_public_key(testing::pubkey_setting());
  ASSERT_TRUE(key);
  TempDir keys;
  testing::minisign_keypair(keys.path());

  struct Case {
    std::string name;
    bool legacy = false;
    std::function<void(const std::filesystem::path& pkg, std::string& sig)> spoil;
    std::string error;
  };
  auto flip_byte = [](const std::filesystem::path& pkg, std::string&) {
    std::string b = file_bytes(pkg);
    // Flipping the low bit of the middle byte changes the content but not the length, so only the
    // signature check can notice.
    b[b.size() / 2] ^= 0x01;
    put_bytes(pkg, b);
  };
  const Case cases[] = {
      {"flipped byte", false, flip_byte, "the package's signature does not match"},
      {"flipped byte, legacy", true, flip_byte, "the package's signature does not match"},
      {"other key", false,
       [&](const std::filesystem::path& pkg, std::string& sig) {
         // A valid signature from the freshly generated pair, whose key id differs from the
         // fixture key's.
         sig = testing::minisign_sign(pkg, keys.path() / "secret.key");
       },
       "the package is signed with another key"},
      {"changed trusted comment", false,
       [](const std::filesystem::path&, std::string& sig) {
         auto at = sig.find("test package");
         // The replacement has the same 12 characters, so the text keeps its shape and parses, but
         // the global signature made over the original comment no longer matches.
         sig.replace(at, 12, "test-package");
       },
       "the signature's trusted comment does not match"},
      {"global signature of another file", false,
       [](const std::filesystem::path& pkg, std::string& sig) {
         // A second file is signed and its last line, the global signature, is spliced onto this
         // signature; that line was made over the other signature, so the comment check fails
         // although the comment itself is unchanged.
         put_bytes(pkg.string() + "2", "other");
         std::string other = testing::minisign_sign(pkg.string() + "2");
         // Starting rfind at size-2 skips the trailing newline: for "a\nb\nc\n" it finds the
         // newline at index 3 and returns "c\n".
         auto last = [](const std::string& s) { return s.substr(s.rfind('\n', s.size() - 2) + 1); };
         sig = sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1) + last(other);
       },
       "the signature's trusted comment does not match"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put_bytes(dir / "pkg", "the new program");
    std::string sig = testing::minisign_sign(dir / "pkg", testing::update_secret_key(), c.legacy);
    c.spoil(dir / "pkg", sig);
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(parsed) << c.name;
    auto ok = verify_file(dir / "pkg", *key, *parsed);
    ASSERT_FALSE(ok) << c.name;
    EXPECT_TRUE(ok.error().starts_with(c.error)) << c.name << ": " << ok.error();
  }
}

// Each input must fail to parse: the first half, the text without its last line, empty text, the
// second line with its first four characters cut, and the first nine characters overwritten.
TEST(MinisignSignatures, CutOrDamagedSignaturesAreNoSignatures) {
  TempDir dir;
  put_bytes(dir / "pkg", "the new program");
  std::string sig = testing::minisign_sign(dir / "pkg");
  // line2 is the text between the first and second newline, the signature line in minisign's
  // layout.
  std::string line2 = sig.substr(sig.find('\n') + 1, sig.find('\n', sig.find('\n') + 1) - sig.find('\n') - 1);
  for (std::string bad : {sig.substr(0, sig.size() / 2), sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1),
                          std::string(""), std::string(sig).replace(sig.find(line2), line2.size(), line2.substr(4)),
                          std::string(sig).replace(0, 9, "trusted!!")}) {
    EXPECT_FALSE(parse_signature(bad)) << bad;
  }
}

// ---- Installation

struct Target {
  TempDir dir;
  // path is initialized from dir, so dir must stay declared above it; members are initialized in
  // declaration order.
  std::filesystem::path path = dir / "brantle";
  // A small script with mode 0751 lets the tests see whether an install keeps the mode and whether
  // the content, inode or folder listing changed.
  Target() {
    put_bytes(path, "#!/bin/sh\necho old program\n");
    ::chmod(path.c_str(), 0751);
  }
  ino_t inode() const {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  }
  mode_t mode() const {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask keeps the permission and special bits and drops the file type bits.
    return st.st_mode & 07777;
  }
  // Listing the folder catches any temporary or downloaded file left beside the target.
  std::set<std::string> folder() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    return names;
  }
};

TEST(UpdateInstall, AVerifiedPackageReplacesTheTargetAtomically) {
  UpdateSite site;
  // The client must accept the site's certificate from the test CA; the anchor is cleared right
  // after the install, before any ASSERT can return early.
  client::set_test_trust_anchor(site.ca());
  const std::string program = "#!/bin/sh\necho new program\n" + std::string(300000, '#');
  std::string sig = site.put_package("brantle-0.2.1", program);
  Target target;
  ino_t before = target.inode();

  // The package is fetched from the site and checked with the fixture public key; the target then
  // holds the new bytes in a new inode with its old mode.
  PendingUpdate update{{"0.2.1", std::nullopt, std::nullopt}, site.url("pkg/brantle-0.2.1"), sig};
  auto ok = install_package(update, testing::pubkey_setting(), target.path);
  client::set_test_trust_anchor("");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(file_bytes(target.path), program);
  EXPECT_NE(target.inode(), before);
  EXPECT_EQ(target.mode(), 0751u);
  // A single entry shows nothing was left behind next to the replaced file.
  EXPECT_EQ(target.folder(), std::set<std::string>{"brantle"});
}

// Each case breaks either the download or the signature; in every case the target keeps its old
// bytes, its inode and its one-entry folder.
TEST(UpdateInstall, BadPackagesLeaveTheTargetAsItWas) {
  UpdateSite site;
  client::set_test_trust_anchor(site.ca());
  TempDir keys;
  testing::minisign_keypair(keys.path());
  const std::string program = "#!/bin/sh\necho new program\n" + std::string(5000, '#');
  const std::string good_sig = site.put_package("good", program);

  struct Case {
    std::string name;
    std::string package;  // path under the site
    std::function<std::string()> signature;
    nlohmann::json faults;
    // cap is the size limit passed to install_package; 4096 is below the package's 5000-plus
    // bytes, so that case is refused by size.
    std::uint64_t cap;
    std::string error;  // the start of the message
  };
  const Case cases[] = {
      {"404", "pkg/missing", [&] { return good_sig; }, nlohmann::json::object(), kMaxPackageBytes,
       "Download request failed with status: 404 Not Found"},
      {"refused with 503", "pkg/good", [&] { return good_sig; }, {{"status", 503}}, kMaxPackageBytes,
       "Download request failed with status: 503 Service Unavailable"},
      {"declared larger than the cap", "pkg/good", [&] { return good_sig; }, nlohmann::json::object(), 4096,
       "The update package is larger than"},
      {"cut short", "pkg/good", [&] { return good_sig; }, {{"cut_after", 2000}}, kMaxPackageBytes, ""},
      {"flipped byte", "pkg/flipped",
       [&] {
         std::string b = program;
         b[100] ^= 0x20;
         // The changed copy gets its own name but is served with the good file's signature, so the
         // download succeeds and only verification fails.
         testing::put_bytes(site.root() / "pkg/flipped", b);
         return good_sig;
       },
       nlohmann::json::object(), kMaxPackageBytes, "the package's signature does not match"},
      {"signed by another key", "pkg/good",
       [&] {
         // The served package is the good one; only its signature comes from the other key, made
         // over an identical copy.
         testing::put_bytes(site.root() / "pkg/other", program);
         return testing::minisign_sign(site.root() / "pkg/other", keys.path() / "secret.key");
       },
       nlohmann::json::object(), kMaxPackageBytes, "the package is signed with another key"},
      {"changed trusted comment", "pkg/good",
       [&] { return std::string(good_sig).replace(good_sig.find("test package"), 12, "test pack4ge"); },
       nlohmann::json::object(), kMaxPackageBytes, "the signature's trusted comment does not match"},
      {"cut signature", "pkg/good", [&] { return good_sig.substr(0, good_sig.size() - 30); },
       nlohmann::json::object(), kMaxPackageBytes, "the signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    Target target;
    ino_t before = target.inode();
    site.files().faults(c.faults);
    // c.signature() runs here, after the new Target, so any file it writes is on the site before
    // the request.
    PendingUpdate update{{"0.2.1", std::nullopt, std::nullopt}, site.url(c.package), c.signature()};
    auto ok = install_package(update, testing::pubkey_setting(), target.path, c.cap);
    ASSERT_FALSE(ok) << c.name;
    // An empty expected prefix, as in the cut-short case, accepts any error message.
    EXPECT_TRUE(ok.error().starts_with(c.error)) << c.name << ": " << ok.error();
    EXPECT_EQ(file_bytes(target.path), "#!/bin/sh\necho old program\n") << c.name;
    EXPECT_EQ(target.inode(), before) << c.name;
    EXPECT_EQ(target.folder(), std::set<std::string>{"brantle"}) << c.name;
  }
  // Faults are cleared after the loop so the site serves normally again.
  site.files().faults(nlohmann::json::object());
  client::set_test_trust_anchor("");
}

TEST(UpdateInstall, AFolderThatCannotBeWrittenChangesNothing) {
  // Root writes everywhere: the install runs in a child that gave up root.
  Target target;
  ::chmod(target.dir.path().c_str(), 0555);
  ino_t before = target.inode();
  // The expected message is about the folder, so install_package must find the folder unwritable
  // before it contacts this address; any parsable signature serves.
  const std::string& sig = some_signature();
  int fds[2];
  // The child reports through a pipe because its memory and gtest state are separate from the
  // parent's.
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Group is changed before user because after setuid the process can no longer change its
    // group; exit code 3 marks a failed switch and fails the parent's status check.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    PendingUpdate update{{"0.2.1", std::nullopt, std::nullopt}, "https://127.0.0.1:9/never", sig};
    auto ok = install_package(update, testing::pubkey_setting(), target.path);
    std::string text = ok ? "installed" : ok.error();
    if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which comes when the child exits; the parent closed its own write end
  // first, so the read cannot wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(target.dir.path().c_str(), 0700);
  // The folder's mode was restored before the asserts, so an early return does not leave it
  // read-only.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(got.starts_with("the folder " + target.dir.path().string() + " cannot be written")) << got;
  EXPECT_EQ(target.inode(), before);
  EXPECT_EQ(target.folder(), std::set<std::string>{"brantle"});
}

}  // namespace
}  // namespace brantle::platform
