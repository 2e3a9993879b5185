#pragma once
// Which programs are using the microphone now, under names a call
// application can be recognised by (classify_meeting_app): a sandboxed
// application's id, which holds no "#", or a program's executable path with
// "#" in place of each "/", so the program's file name follows the last "#".
// The Linux implementation is pulse_microphone_usage.h; tests use a fake
// that returns the names they give.

#include <string>
#include <vector>

namespace brantle::platform {

class MicrophoneUsage {
 public:
  virtual ~MicrophoneUsage() = default;
  // One name per program stream recording from a microphone now, in the
  // system's order. Never fails: whatever cannot be read is left out (a
  // sound server that is gone or does not answer gives an empty list).
  virtual std::vector<std::string> scan() = 0;
};

}  // namespace brantle::platform
