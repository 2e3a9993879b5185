// The capture data callback on one 10 ms device buffer: conversion to real
// numbers, downmix, resampling to 16 kHz and the write into the track (a
// track on /dev/null, so the file system stays out of the figure).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "apps/desktop/local/meetings/audio.h"

namespace brantle::local {
namespace {

using platform::SampleFormat;

template <typename T>
std::vector<std::byte> tone(std::uint32_t rate, std::uint32_t channels, double scale) {
  const std::uint32_t frames = rate / 100;
  std::vector<T> s(static_cast<std::size_t>(frames) * channels);
  for (std::uint32_t f = 0; f < frames; ++f)
    for (std::uint32_t c = 0; c < channels; ++c)
      s[f * channels + c] = static_cast<T>(0.5 * scale * std::sin(2 * M_PI * 440.0 * f / rate));
  std::vector<std::byte> out(s.size() * sizeof(T));
  std::memcpy(out.data(), s.data(), out.size());
  return out;
}

void run(benchmark::State& state, SampleFormat format, std::uint32_t rate, std::uint32_t channels,
         const std::vector<std::byte>& buffer) {
  auto clock = std::make_shared<Guarded<RecordingClock>>();
  clock->lock()->started = SteadyClock::now();
  auto track = create_track("/dev/null", rate, channels);
  if (!track) {
    state.SkipWithError(track.error().c_str());
    return;
  }
  StreamSink sink(clock, *track, format);
  sink.on_audio_data(buffer);  // the first buffer sizes the scratch storage
  for (auto _ : state) sink.on_audio_data(buffer);
  state.counters["samples"] = static_cast<double>((*track)->lock()->samples);
}

void BM_Buffer10ms_48kStereoF32(benchmark::State& state) {
  run(state, SampleFormat::F32, 48000, 2, tone<float>(48000, 2, 1.0));
}
void BM_Buffer10ms_44k1SixChannelF32(benchmark::State& state) {
  run(state, SampleFormat::F32, 44100, 6, tone<float>(44100, 6, 1.0));
}
void BM_Buffer10ms_8kMonoS16(benchmark::State& state) {
  run(state, SampleFormat::S16, 8000, 1, tone<std::int16_t>(8000, 1, 32767.0));
}

BENCHMARK(BM_Buffer10ms_48kStereoF32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Buffer10ms_44k1SixChannelF32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Buffer10ms_8kMonoS16)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brantle::local
