#pragma once
// Handing a URL to the user's own programs (the default browser or mail
// program). Windows call it for every address they will not show
// themselves; which schemes may go out is decided before this is reached.

#include <string>

namespace brantle::platform {

class SystemOpener {
 public:
  virtual ~SystemOpener() = default;
  // Opens `url` with the system's default program for its scheme. The
  // outcome is not reported: nobody waits for the other program.
  virtual void open(const std::string& url) = 0;
};

}  // namespace brantle::platform
