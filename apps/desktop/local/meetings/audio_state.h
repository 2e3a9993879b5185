#pragma once
// What the meeting recorder records with: the audio-capture layer and the
// clock of recordings; also the call watch's scanner and the sync clock. Set once at server start (PulseAudio in the program,
// a scripted fake and a virtual clock in tests); neither changes afterwards.

#include <memory>

#include "apps/desktop/local/http/timer.h"
#include "apps/desktop/platform/audio_capture.h"
#include "apps/desktop/platform/microphone_usage.h"

namespace brantle::local {

struct AudioState {
  // None: the computer has no device to record (every list is empty).
  std::shared_ptr<platform::AudioCapture> capture;
  // The recording clock and the meeting timestamps; the system clocks when
  // none is given at start.
  std::shared_ptr<TimeSource> time;
  // Who uses the microphone, for the call-application watch (PulseAudio in
  // the program); none: the watch does not run.
  std::shared_ptr<platform::MicrophoneUsage> microphone_usage = nullptr;
  // The sync loop's and the sync cycle's clock; the system clocks when none
  // is given. Apart from the recording clock, so tests that step one never
  // wake (or count the waits of) the other.
  std::shared_ptr<TimeSource> sync_time = nullptr;
};

}  // namespace brantle::local
