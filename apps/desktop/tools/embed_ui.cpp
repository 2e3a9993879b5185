// Build-time generator of the ui_assets table: reads every file below the
// web interface folder and writes one C++ source holding the files sorted by
// path (byte order), with their SHA-256, so the server can binary-search it.
// Usage: brantle-embed-ui <ui folder> <output .cpp>

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string path;
  std::string data;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: brantle-embed-ui <ui folder> <output .cpp>\n");
    return 2;
  }
  fs::path root = argv[1];
  std::vector<File> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), root).generic_string();
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", it->path().c_str());
      return 1;
    }
    files.push_back({rel, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())});
  }
  if (ec) {
    std::fprintf(stderr, "cannot list %s: %s\n", root.c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

  std::ostringstream out;
  out << "// Generated from apps/desktop/web by brantle-embed-ui; do not edit.\n"
      << "#include \"apps/desktop/local/assets.h\"\n\nnamespace brantle::local {\nnamespace {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].data.empty()) continue;
    out << "const unsigned char kData" << i << "[] = {";
    for (std::size_t k = 0; k < files[i].data.size(); ++k) {
      if (k % 24 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(files[i].data[k])) << ",";
    }
    out << "\n};\n";
  }
  out << "const UiAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(files[i].data.data()), files[i].data.size(), digest);
    out << "  {\"";
    for (char c : files[i].path) {
      if (c == '"' || c == '\\') out << '\\';
      out << c;
    }
    out << "\", std::nullopt, std::nullopt, {";
    for (unsigned char d : digest) out << static_cast<unsigned>(d) << ",";
    out << "}, ";
    if (files[i].data.empty()) {
      out << "{}";
    } else {
      out << "{kData" << i << ", sizeof kData" << i << "}";
    }
    out << "},\n";
  }
  if (files.empty()) out << "  {\"\", std::nullopt, std::nullopt, {}, {}},\n";
  out << "};\n}  // namespace\n\n"
      << "const std::span<const UiAsset> ui_assets(kAssets, " << files.size() << ");\n\n"
      << "}  // namespace brantle::local\n";

  fs::path target = argv[2];
  fs::create_directories(target.parent_path(), ec);
  std::string text = out.str();
  // Leave an unchanged file alone so nothing that depends on it rebuilds.
  {
    std::ifstream old(target, std::ios::binary);
    if (old && std::string((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>()) == text) return 0;
  }
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", target.c_str());
    return 1;
  }
  return 0;
}
