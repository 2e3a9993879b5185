/*
 * Checks the desktop app context from generate_context and the built-in UI files that
 * shell_content serves. It covers the identity and package fields, service settings, icon sizes,
 * the content security policy, and the response for each path. Several tests read the real UI
 * sources under BRANTLE_SOURCE_DIR and compare them with what is served or with the hash in the
 * policy. Editing app.js, index.html or style.css therefore changes what these tests expect.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>

#include "apps/desktop/app/config.h"

namespace brantle::desktop {
namespace {

// Reads a source file as raw bytes. A file that cannot be opened yields an empty string, which the
// policy test refuses.
std::string source_file(const std::string& rel) {
  std::ifstream in(std::string(BRANTLE_SOURCE_DIR) + "/" + rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds a CSP hash source. The 32-byte SHA-256 digest becomes 44 base64 characters, so the quoted
// result is 8 + 44 + 1 = 53 characters, the length the policy test asserts. The 64-byte buffer
// holds those characters plus the terminating zero that EVP_EncodeBlock writes.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(AppContext, IdentityPackageAndServices) {
  AppContext context = generate_context();
  EXPECT_EQ(context.product_name, "Brantle");
  EXPECT_EQ(context.version, "0.2.0");
  EXPECT_EQ(context.identifier, "io.harvo.desktop");
  EXPECT_EQ(context.package.name, "Brantle");
  EXPECT_EQ(context.package.version.major, 0);
  EXPECT_EQ(context.package.version.minor, 2);
  EXPECT_EQ(context.package.version.patch, 0);
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.package.description, "Brantle app shell for Windows, Linux and Android");
  EXPECT_EQ(context.package.package_name, "brantle-desktop");
  EXPECT_EQ(context.services["deep-link"], nlohmann::json::parse(R"({"desktop":{"schemes":["brantle"]}})"));
  EXPECT_EQ(context.services["updater"]["windows"]["installMode"], "passive");

  // Seven square PNGs from 16 to 256 pixels.
  std::vector<int> sizes;
  // A PNG file starts with one byte followed by the letters PNG. The size check first makes sure
  // bytes 1 to 3 exist.
  for (const auto& icon : context.icons) {
    sizes.push_back(icon.size);
    ASSERT_GT(icon.png.size(), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(icon.png.data()) + 1, 3), "PNG");
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
}

TEST(AppContext, PolicyCarriesTheHashOfTheServedScript) {
  AppContext context = generate_context();
  ASSERT_EQ(shell_script_hash.size(), 53u);
  const std::string script = source_file("apps/desktop/ui/app.js");
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(shell_script_hash, sha256_source(script));
  EXPECT_EQ(context.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' " + sha256_source(script) +
                "; img-src 'self' data:; connect-src 'none'");

  // The hash must also match the bytes actually served, not only the file on disk.
  ShellResponse served = shell_content(context, "/app.js");
  EXPECT_EQ(sha256_source(served.body), shell_script_hash);
}

// Every response carries the context's policy, including the 404s for unknown, climbing and hashed
// asset paths. Only found files are compared with their source.
TEST(ShellContent, EveryAnswerCarriesThePolicy) {
  AppContext context = generate_context();
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* source;  // the file the body must equal, if any
  };
  const Case cases[] = {
      {"/index.html", 200, "text/html; charset=utf-8", "apps/desktop/ui/index.html"},
      {"/", 200, "text/html; charset=utf-8", "apps/desktop/ui/index.html"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "apps/desktop/ui/app.js"},
      {"/style.css", 200, "text/css; charset=utf-8", "apps/desktop/ui/style.css"},
      {"/missing.js", 404, "text/plain; charset=utf-8", nullptr},
      {"/../index.html", 404, "text/plain; charset=utf-8", nullptr},
      {"/assets/index-5f2c9a1e.js", 404, "text/plain; charset=utf-8", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ShellResponse r = shell_content(context, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(r.content_security_policy, context.content_security_policy);
    if (c.source) {
      EXPECT_EQ(r.body, source_file(c.source));
    }
  }
}

// Each stored file must be smaller compressed than plain, and decompressing must give back exactly
// its recorded size.
TEST(ShellContent, StoredCompressed) {
  for (const auto& file : shell_files) {
    SCOPED_TRACE(std::string(file.key));
    EXPECT_LT(file.compressed.size(), file.size);
    auto plain = decompress(file);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), file.size);
  }
}

TEST(StartFailurePage, MarkupAndTexts) {
  // The failure page keeps its texts out of the markup: elements carry data-t keys for the script
  // to fill. That is why the English and Polish texts are looked for in app.js.
  const std::string html = source_file("apps/desktop/ui/index.html");
  for (const char* needle :
       {"<html lang=\"en\">", "<meta charset=\"UTF-8\" />",
        "content=\"width=device-width, initial-scale=1.0\"", "<title>Brantle</title>", "href=\"style.css\"",
        "<main class=\"card\" aria-live=\"polite\">", "class=\"logo\" viewBox=\"0 0 32 32\" aria-hidden=\"true\"",
        "class=\"logo-box\"", "class=\"logo-mark\"", "<section id=\"failed\">", "<h1 data-t=\"failedTitle\"></h1>",
        "<p class=\"muted\" data-t=\"failedText\"></p>", "<details class=\"detail\" open>",
        "<summary data-t=\"details\"></summary>", "<code id=\"detail\"></code>", "<script src=\"app.js\"></script>"}) {
    EXPECT_NE(html.find(needle), std::string::npos) << needle;
  }
  // No inline script: the policy's hash is the only script source besides 'self'.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  const std::string js = source_file("apps/desktop/ui/app.js");
  for (const char* text : {"Brantle could not start", "Nie udało się uruchomić Brantle", "Szczegóły",
                           "Your pages are not lost; close Brantle, then open it again.",
                           "Twoje strony nie zginęły; zamknij Brantle i otwórz je ponownie."}) {
    EXPECT_NE(js.find(text), std::string::npos) << text;
  }
  // The script must not use innerHTML.
  EXPECT_EQ(js.find("innerHTML"), std::string::npos);
}

}  // namespace
}  // namespace brantle::desktop
