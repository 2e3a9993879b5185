/*
 * Turns a blocking task's failure into a 500 error carrying its message.
 */
#include "apps/desktop/local/files.h"

#include <utility>

namespace brantle::local {

ApiError task_failed_error(CoreError failure) {
  return ApiError::make(500, "Internal error: " + std::move(failure.message));
}

}  // namespace brantle::local
