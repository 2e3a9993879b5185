#pragma once
// The system opener on Linux: GIO's default handler of the URL's scheme
// (mimeapps.list, x-scheme-handler/<scheme>).

#include <memory>

#include "apps/desktop/platform/system_opener.h"

namespace brantle::platform {

std::unique_ptr<SystemOpener> make_gio_system_opener();

}  // namespace brantle::platform
