/*
 * Holds the built-in speech model catalog and the lookups around it: an entry by id, its path
 * under the data directory, its part file and download address, whether it is installed, which
 * installed model to use, and marking a download cancelled. Installation is judged by a regular
 * file of the catalog's exact size, without hashing. load_model_catalog starts from the built-in
 * catalog and overrides selected fields from a JSON file.
 */
#include "apps/desktop/local/transcription/models.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "apps/desktop/local/app_state.h"
#include "brantle-core/common/json.h"

namespace brantle::local {

// Built once on the first call, as a function-local static, and read-only afterwards.
const ModelCatalog& model_catalog() {
  // whisper.cpp's published models, pinned to one commit of their repository
  // so the digests below stay true.
  static const ModelCatalog catalog{
      "https://huggingface.co/ggerganov",
      "98aa99a0a9db05ae2342309f5096248665f7cba3",
      {
          {"base", "Base", "ggml-base.bin", "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe",
           "Fastest, for older computers. Fine for clear English, weak in Polish.", 147951465, false},
          {"small-q5_1", "Small", "ggml-small-q5_1.bin",
           "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb", "Fast. Good English, usable Polish.",
           190085487, false},
          {"large-v3-turbo-q5_0", "Large v3 Turbo (compact)", "ggml-large-v3-turbo-q5_0.bin",
           "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2",
           "Very good in Polish and English. About 1 GB of memory while transcribing.", 574041195, true},
          {"large-v3-turbo", "Large v3 Turbo", "ggml-large-v3-turbo.bin",
           "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69",
           "The most accurate. Slower; about 2 GB of memory while transcribing.", 1624555275, false},
      },
      std::chrono::seconds(60),
  };
  return catalog;
}

// Linear search by exact id; returns a copy of the entry.
std::optional<ModelEntry> find_model(std::string_view id, const ModelCatalog& catalog) {
  for (const auto& m : catalog.models) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

std::expected<ModelEntry, ApiError> find_model_or_404(std::string_view id, const ModelCatalog& catalog) {
  auto found = find_model(id, catalog);
  if (!found) return std::unexpected(ApiError::make(404, "Not found"));
  return std::move(*found);
}

std::filesystem::path model_path(const std::filesystem::path& data_dir, const ModelEntry& entry) {
  // Example: data_dir /d and file ggml-base.bin give /d/models/whisper/ggml-base.bin.
  return data_dir / "models" / "whisper" / entry.file;
}

std::filesystem::path model_part_path(const std::filesystem::path& data_dir, const ModelEntry& entry) {
  // replace_extension swaps the last extension: ggml-base.bin becomes ggml-base.part in the same
  // directory.
  return model_path(data_dir, entry).replace_extension("part");
}

std::string model_url(const ModelCatalog& catalog, const ModelEntry& entry) {
  // base_url must not end in "/", or the address gets a double slash before whisper.cpp.
  return catalog.base_url + "/whisper.cpp/resolve/" + catalog.revision + "/" + entry.file;
}

bool is_model_installed(const std::filesystem::path& data_dir, const ModelEntry& entry) {
  struct stat st {};
  // A missing path counts as not installed, and so does a file of the right name but another size,
  // such as an unfinished copy.
  if (::stat(model_path(data_dir, entry).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == entry.size_bytes;
}

std::optional<ModelEntry> choose_model(const std::filesystem::path& data_dir,
                                       std::optional<std::string_view> requested, const ModelCatalog& catalog) {
  // A requested id is used only when it exists and is installed; otherwise the choice falls
  // through to the catalog order.
  if (requested) {
    if (auto entry = find_model(*requested, catalog); entry && is_model_installed(data_dir, *entry)) return entry;
  }
  std::vector<const ModelEntry*> order;
  for (const auto& m : catalog.models) order.push_back(&m);
  // stable_partition puts recommended entries first while keeping catalog order within each group:
  // large-v3-turbo-q5_0, then base, small-q5_1, large-v3-turbo.
  std::stable_partition(order.begin(), order.end(), [](const ModelEntry* m) { return m->recommended; });
  for (const ModelEntry* m : order) {
    if (is_model_installed(data_dir, *m)) return *m;
  }
  return std::nullopt;
}

void mark_download_cancelled(AppState& state, std::string_view id) {
  state.downloads.with([&](auto& downloads) {
    // Only sets the flag, under the downloads lock; the download thread sees it in its callbacks
    // or at its last check under that same lock.
    if (auto it = downloads.find(std::string(id)); it != downloads.end()) it->second->cancelled = true;
  });
}

std::expected<ModelCatalog, std::string> load_model_catalog(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(file.string() + " is not a JSON object");
  const Json& doc = *parsed;
  // Fields the file leaves out keep their built-in values.
  ModelCatalog catalog = model_catalog();
  try {
    if (doc.contains("base_url")) catalog.base_url = doc.at("base_url").get<std::string>();
    if (doc.contains("revision")) catalog.revision = doc.at("revision").get<std::string>();
    if (doc.contains("read_timeout_seconds")) {
      catalog.read_timeout = std::chrono::seconds(doc.at("read_timeout_seconds").get<std::uint32_t>());
    }
    if (doc.contains("models")) {
      // Entries are matched by id and only size and digest can change; an unknown id fails the
      // whole load, so models cannot be added.
      for (const auto& [id, row] : doc.at("models").items()) {
        auto it = std::find_if(catalog.models.begin(), catalog.models.end(),
                               [&](const ModelEntry& m) { return m.id == id; });
        if (it == catalog.models.end()) return std::unexpected("no model " + id + " in the catalog");
        if (row.contains("size_bytes")) it->size_bytes = row.at("size_bytes").get<std::uint64_t>();
        if (row.contains("sha256")) it->sha256 = row.at("sha256").get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    // Type errors from get, e.g. a string where a number is expected, are reported with the file
    // name.
    return std::unexpected(file.string() + ": " + e.what());
  }
  return catalog;
}

}  // namespace brantle::local
