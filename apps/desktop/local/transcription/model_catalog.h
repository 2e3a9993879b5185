#pragma once
// The catalog of speech models as data: what AppState keeps and the model
// routes read. Knows nothing of AppState, so the state can hold it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace brantle::local {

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

}  // namespace brantle::local
