/*
 * Builds the AppContext from compiled-in constants and the generated tables, and serves the
 * built-in shell files. shell_content maps a URL path to a key. find_shell_file binary-searches
 * shell_files for that key, and decompress inflates the match with brotli. Every response carries
 * the context's content policy, failures included.
 */
#include "apps/desktop/app/config.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "apps/desktop/version.h"

namespace brantle::desktop {
namespace {

// The build's version as three numbers (a pre-release part is dropped).
SemVer package_version() {
  SemVer v{};
  // sscanf stops at the first mismatch, and fields it never reaches stay 0: "1.4.2-beta" gives
  // 1,4,2, while "2.1" gives 2,1,0.
  std::sscanf(std::string(program_version()).c_str(), "%d.%d.%d", &v.major, &v.minor, &v.patch);
  return v;
}

}  // namespace

AppContext generate_context() {
  AppContext context;
  context.product_name = std::string(kProductName);
  context.version = std::string(program_version());
  context.identifier = std::string(kIdentifier);
  context.package = PackageInfo{std::string(kProductName), package_version(), "",
                                "Brantle app shell for Windows, Linux and Android", "brantle-desktop"};
  // The updater entry is here for completeness and is never read: the update
  // service takes its endpoint and key from its own build settings
  // (cmake/parts/updater.cmake, platform/updater.h).
  context.services = {
      {"deep-link", {{"desktop", {{"schemes", {"brantle"}}}}}},
      {"updater", {{"endpoints", nlohmann::json::array()}, {"pubkey", ""}, {"windows", {{"installMode", "passive"}}}}},
  };
  // No page talks to the shell (it has no command channel), so connect-src
  // allows nothing.
  context.content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' " +
                                    std::string(shell_script_hash) +
                                    "; img-src 'self' data:; connect-src 'none'";
  context.files = shell_files;
  context.icons = icon_images;
  return context;
}

const ShellFile* find_shell_file(std::string_view key) {
  // lower_bound relies on shell_files being sorted by key. The key comparison after it turns
  // "first key not less" into an exact match.
  auto it = std::lower_bound(shell_files.begin(), shell_files.end(), key,
                             [](const ShellFile& f, std::string_view k) { return f.key < k; });
  if (it == shell_files.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const ShellFile& file) {
  // The buffer is exactly the recorded plain size. Output that does not fit fails the brotli call,
  // and shorter output fails the size check, so both count as damaged.
  std::string out(file.size, '\0');
  std::size_t out_size = out.size();
  auto result = BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &out_size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.size) return std::nullopt;
  return out;
}

namespace {

std::string_view content_type_of(std::string_view key) {
  // Only these three extensions get a text type; any other key, an icon for instance, is served as
  // octet-stream.
  if (key.ends_with(".html")) return "text/html; charset=utf-8";
  if (key.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (key.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

ShellResponse shell_content(const AppContext& context, std::string_view path) {
  ShellResponse response;
  response.content_security_policy = context.content_security_policy;
  // "" and "/" both mean "/index.html"; any other path is looked up as the key unchanged.
  std::string key(path.empty() || path == "/" ? "/index.html" : path);
  const ShellFile* file = find_shell_file(key);
  std::optional<std::string> body;
  if (file) body = decompress(*file);
  if (!body) {
    // The two failures are told apart: an unknown key gives 404, while a known file that fails to
    // inflate gives 500.
    response.status = file ? 500 : 404;
    response.content_type = "text/plain; charset=utf-8";
    response.body = file ? "Damaged" : "Not found";
    return response;
  }
  response.content_type = std::string(content_type_of(key));
  response.body = std::move(*body);
  return response;
}

}  // namespace brantle::desktop
