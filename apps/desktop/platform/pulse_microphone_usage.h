#pragma once
// MicrophoneUsage on the PulseAudio client library (also served by
// PipeWire): the record streams (source outputs) that run now (not corked)
// from a source that is not a monitor of an output. Streams that belong to
// a module rather than a client (a remapped source feeding itself) and the
// streams of this process (its own meeting recording) are left out. Scans
// share one connection, made anew after any failure; each scan is bounded
// by its time-out. While no server can be reached, connecting is tried
// again after growing pauses (the scans between give an empty list at no
// cost), so a machine without a sound server pays almost nothing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/platform/microphone_usage.h"

namespace brantle::platform {

struct PulseMicrophoneOptions {
  // Bounds the whole scan (connecting and the queries): a server that is
  // gone or hangs gives an empty list by then.
  std::chrono::milliseconds timeout{1000};
  std::string client_name = "Brantle";
  // The longest pause between two connection attempts while none succeeds;
  // the first retry comes at the next scan, then the pause doubles from 6 s.
  std::chrono::milliseconds retry_pause_max{60'000};
};

std::unique_ptr<MicrophoneUsage> make_pulse_microphone_usage(PulseMicrophoneOptions options = {});

// Connection attempts made by every PulseAudio microphone-usage scanner of
// this process so far (for tests and measurements).
std::uint64_t pulse_microphone_connects();

// The name of one recording client: its sandboxed application id when it
// reports one; else its executable path (`exe_path`, the target of
// /proc/<pid>/exe, else the `binary` it reports) with "#" for each "/".
// A path without any "/" (a bare program name) gets a leading "#", so it
// still counts as a program's file name and never as an application id.
// None when neither is known.
std::optional<std::string> microphone_entry_name(const std::optional<std::string>& sandbox_id,
                                                 const std::optional<std::string>& exe_path,
                                                 const std::optional<std::string>& binary);

// The executable of a process from the target of /proc/<pid>/exe: none when
// `pid` is not a plain positive decimal number or the link cannot be read.
// The " (deleted)" the kernel appends after the program file was replaced
// (an update while it runs) is dropped.
std::optional<std::string> process_executable(std::string_view pid);

}  // namespace brantle::platform
