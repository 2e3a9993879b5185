#include "apps/desktop/platform/gio_system_opener.h"

#include <gio/gio.h>

namespace brantle::platform {
namespace {

class GioSystemOpener final : public SystemOpener {
 public:
  void open(const std::string& url) override {
    GError* error = nullptr;
    // The launched program is not waited for; a missing handler is ignored.
    g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
    if (error) g_error_free(error);
  }
};

}  // namespace

std::unique_ptr<SystemOpener> make_gio_system_opener() { return std::make_unique<GioSystemOpener>(); }

}  // namespace brantle::platform
