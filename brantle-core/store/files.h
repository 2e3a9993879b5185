#pragma once
// Attachment cache records: the `files` table (each attachment's metadata as
// the server gave it, plus the bookkeeping of its cached copy) and the cached
// copies themselves in the folder `attachments` of the data folder, one file
// per attachment named by its id, kept within Settings.attachment_cap_bytes by
// evicting the least recently used copies.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brantle-core/common/core_error.h"
#include "brantle-core/common/uuid.h"

namespace brantle {

class Store;

// One `files` row as the store hands it out.
struct FileRow {
  Uuid id;  // the nil UUID when the stored id is not a UUID
  std::optional<Uuid> page_id;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;  // a stored value below 1 reads as 0
  std::string created_at;  // the server's text, kept as given
  std::optional<std::filesystem::path> local_path;

  bool operator==(const FileRow&) const = default;
};

// The folder of cached copies inside the data folder.
inline constexpr std::string_view kAttachmentFolder = "attachments";

// A new name for a copy being written beside the cache:
// "<folder>/.<id>.<random uuid>.part". Readers never take it for a copy.
std::filesystem::path attachment_part_path(const std::filesystem::path& folder, const Uuid& id);
// Whether a file name is one attachment_part_path gives.
bool is_attachment_part_name(std::string_view name);
// At start: removes what interrupted writes left directly in the attachment
// folder (part files and the atomic writer's temporaries). Failures are
// ignored; returns how many files went.
std::size_t remove_stale_attachment_files(const std::filesystem::path& folder);

// Records a cached copy (size, path, last used now, media type unless empty);
// a new row has no page, name or created_at until upsert_file records them.
CoreResult<void> upsert_cached_file(Store& store, const Uuid& id, std::uint64_t size,
                                    const std::filesystem::path& path, std::string_view mime);

}  // namespace brantle
