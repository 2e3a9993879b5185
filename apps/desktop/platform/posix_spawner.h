#pragma once
// The Linux process spawner: posix_spawn at a lower priority.

#include "apps/desktop/platform/process_spawner.h"

namespace brantle::platform {

// Children start at nice 10 (every thread they create inherits it), with
// standard input from /dev/null and every descriptor above 2 closed, so a
// child that outlives us holds none of our sockets or files.
class PosixSpawner : public ProcessSpawner {
 public:
  std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const std::vector<std::string>& argv) override;
};

}  // namespace brantle::platform
