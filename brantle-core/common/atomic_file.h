#pragma once
// The one atomic file writer: a reader of the target sees the old contents
// or the new ones whole, never a half-written file, even after a crash.
//
// A write goes to a temporary file beside the target named
// "<target name>.tmp-XXXXXX" (six letters or digits), is flushed to disk,
// renamed over the target, and the folder is flushed so the rename itself
// lasts. A crash can leave such a temporary behind; remove_stale_temp_files
// clears them at start.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "brantle-core/common/core_error.h"

namespace brantle {

// Replaces `target` with `bytes`, the file getting permissions `perms`.
// Never throws; a failure is a LocalStorage error with the system's text and
// leaves the old file (if any) as it was and no temporary behind.
CoreResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                   std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                                  std::filesystem::perms::owner_write);

// Whether `name` is a temporary name of write_file_atomic.
bool is_atomic_temp_name(std::string_view name);

// Removes the temporaries of interrupted writes directly inside `dir` (not
// below it). A missing folder has none. Returns how many were removed.
CoreResult<std::size_t> remove_stale_temp_files(const std::filesystem::path& dir);

}  // namespace brantle
