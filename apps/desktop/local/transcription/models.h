#pragma once
// The speech models: the fixed catalog of the four whisper.cpp models we
// offer, where a model lives in the data folder, when it counts as installed
// and which one a transcription uses. Nothing here reads a model's bytes;
// the download itself is in model_download.h.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/local/api_error.h"

namespace brantle::local {

struct AppState;

// One model of the catalog.
struct ModelEntry {
  std::string id;      // in routes, Prefs.transcription_model and the worker's command line
  std::string name;    // display name
  std::string file;    // file name in models/whisper
  std::string sha256;  // 64 lower-case hex digits of the file's SHA-256
  std::string about;   // one sentence for the interface
  std::uint64_t size_bytes = 0;
  bool recommended = false;

  bool operator==(const ModelEntry&) const = default;
};

// Where the models come from and what they are. The program uses the
// built-in one; the test tool may load another (load_model_catalog).
struct ModelCatalog {
  // The hosting endpoint with the repository owner, without a final "/".
  std::string base_url;
  std::string revision;  // 40 hex digits, part of every download address
  std::vector<ModelEntry> models;
  // A download fails when no byte arrives for this long.
  std::chrono::seconds read_timeout{60};
};

// The built-in catalog: four entries in the order the interface lists them.
const ModelCatalog& model_catalog();

// "auto", "pl", "en": the accepted values of Prefs.transcription_language.
inline constexpr std::string_view transcription_languages[] = {"auto", "pl", "en"};

// The entry whose id equals `id` byte for byte.
std::optional<ModelEntry> find_model(std::string_view id, const ModelCatalog& catalog = model_catalog());
// The same, or 404 "Not found".
std::expected<ModelEntry, ApiError> find_model_or_404(std::string_view id,
                                                      const ModelCatalog& catalog = model_catalog());

// <data folder>/models/whisper/<file>
std::filesystem::path model_path(const std::filesystem::path& data_dir, const ModelEntry& entry);
// The model path with its extension replaced by "part" (ggml-base.part).
std::filesystem::path model_part_path(const std::filesystem::path& data_dir, const ModelEntry& entry);
// The base address, "/whisper.cpp/resolve/", the revision, "/" and the file.
std::string model_url(const ModelCatalog& catalog, const ModelEntry& entry);

// A regular file of exactly size_bytes at the model path. Only the size is
// asked of the file system (cheap enough for every overview); any error
// counts as not installed.
bool is_model_installed(const std::filesystem::path& data_dir, const ModelEntry& entry);

// The model a new transcription uses: the requested one when it is in the
// catalog and installed, else the first installed one with the recommended
// entries first (catalog order among equals); none when nothing is installed.
std::optional<ModelEntry> choose_model(const std::filesystem::path& data_dir,
                                       std::optional<std::string_view> requested,
                                       const ModelCatalog& catalog = model_catalog());

// Sets the cancelled flag of the id's running download, under the
// `downloads` lock; nothing when none runs.
void mark_download_cancelled(AppState& state, std::string_view id);

// A catalog file for the test tool: the built-in catalog with "base_url",
// "revision", "read_timeout_seconds" and, per id under "models", "size_bytes"
// and "sha256" replaced. The error says what is wrong with the file.
std::expected<ModelCatalog, std::string> load_model_catalog(const std::filesystem::path& file);

}  // namespace brantle::local
