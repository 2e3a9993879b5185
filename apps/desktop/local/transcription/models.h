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
#include "apps/desktop/local/transcription/model_catalog.h"

namespace brantle::local {

struct AppState;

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
