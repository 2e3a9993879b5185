#pragma once
// The application configuration built into the executable: identity, the
// package information, the service settings, the icons and the shell's own
// built-in content (the start-failure page) with its content policy.
// Nothing here is read from outside the executable at run time.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brantle::desktop {

inline constexpr std::string_view kProductName = "Brantle";
// The version is the build's: program_version() (apps/desktop/version.h).
inline constexpr std::string_view kIdentifier = "io.harvo.desktop";
// The identifier of installations before the rename; its folders are only read.
inline constexpr std::string_view kFormerIdentifier = "app.mossa.desktop";

// The custom scheme and host of the built-in content: the start-failure
// page lives at brantle-shell://app/index.html.
inline constexpr std::string_view kShellScheme = "brantle-shell";
inline constexpr std::string_view kShellHost = "app";

// One built-in file, brotli-compressed; `size` is the plain length.
struct ShellFile {
  std::string_view key;  // "/index.html", "/app.js", "/style.css"
  std::span<const unsigned char> compressed;
  std::size_t size;
};

// One square PNG of the application icon.
struct IconImage {
  int size;
  std::span<const unsigned char> png;
};

// Generated at build time (brantle-embed-shell), sorted by key / by size.
extern const std::span<const ShellFile> shell_files;
extern const std::span<const IconImage> icon_images;
// "'sha256-" + base64 of the SHA-256 of the exact app.js bytes + "'".
extern const std::string_view shell_script_hash;

struct SemVer {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Everything the shell is built with; built once per process, read-only after.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  // Service settings keyed by service name ("deep-link", "updater").
  nlohmann::json services;
  // The policy sent with every built-in response, script hash included.
  std::string content_security_policy;
  std::span<const ShellFile> files;
  std::span<const IconImage> icons;
};

AppContext generate_context();

// A built-in file by key, or nullptr.
const ShellFile* find_shell_file(std::string_view key);
// The plain bytes of a built-in file; none when the stored data is damaged.
std::optional<std::string> decompress(const ShellFile& file);

// The answer to one request for built-in content (`path` is the URL's path,
// "/" meaning "/index.html"): every answer, the 404 too, carries the policy.
struct ShellResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string content_security_policy;
};
ShellResponse shell_content(const AppContext& context, std::string_view path);

}  // namespace brantle::desktop
