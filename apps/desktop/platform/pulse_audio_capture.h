#pragma once
// AudioCapture on the PulseAudio client library (also served by PipeWire).
// Outputs are the sinks, inputs the sources that are not monitors, a name is
// the device description; loopback of an output records its monitor source.
// Every call opens its own short connection; every stream has its own
// threaded main loop, which is its capture thread.

#include <chrono>
#include <memory>
#include <string>

#include "apps/desktop/platform/audio_capture.h"

namespace brantle::platform {

struct PulseOptions {
  // Bounds connecting and every query, so a server that is gone or hangs
  // ends the wait with an error text instead of blocking the caller.
  std::chrono::milliseconds timeout{3000};
  // Capture fragment: small fragments keep late blocks from landing behind
  // the silence keeper's padding.
  std::chrono::milliseconds fragment{15};
  std::string client_name = "Brantle";
};

std::unique_ptr<AudioCapture> make_pulse_audio_capture(PulseOptions options = {});

}  // namespace brantle::platform
