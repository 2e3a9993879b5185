#pragma once
// Attachment routes and the helpers they share with other areas. For now:
// the error of a blocking task that ended abnormally, which the meeting and
// audio-device routes answer as well.

#include "apps/desktop/local/api_error.h"
#include "brantle-core/common/core_error.h"

namespace brantle::local {

// 500 "Internal error: " followed by the runtime's own text of the failure
// (what run_blocking caught); takes the failure and releases it.
ApiError task_failed_error(CoreError failure);

}  // namespace brantle::local
