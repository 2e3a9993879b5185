/*
 * Tests how an audio endpoint is chosen by name with a fall-back to the default. Also tests how
 * device names are listed per direction, and how the fake capture stream drives a real StreamSink,
 * Warnings and the drop rule. The fake stands in for the platform capture interface: it holds
 * endpoints, defaults, formats and scripted failures, and gives a handle for delivering buffers
 * and raising errors on an opened stream.
 */
#include <gtest/gtest.h>

#include "apps/desktop/local/meetings/audio.h"
#include "support/fake_audio_capture.h"
#include "support/temp_dir.h"

namespace brantle::local {
namespace {

using platform::AudioEndpoint;
using platform::Direction;
using platform::SampleFormat;
using platform::StreamFormat;
using testing::FakeAudioCapture;

// Builds an output endpoint, which is all the device-finding cases need.
AudioEndpoint out(std::string id, std::optional<std::string> name) { return {std::move(id), std::move(name), Direction::Output}; }

// Names match only byte for byte, so case and trailing spaces count, and the first of two equal
// names wins. fell_back is true whenever a wanted name is not found, even when no default exists.
TEST(FindAudioDevice, ExactNameElseTheDefaultWithFallBack) {
  std::vector<AudioEndpoint> list = {out("a", std::nullopt), out("b", "Speakers"), out("c", "Speakers"),
                                     out("d", "speakers ")};
  AudioEndpoint def = out("z", "Default");
  struct Case {
    const char* name;
    std::optional<std::string> wanted;
    std::optional<std::vector<AudioEndpoint>> list;
    std::optional<AudioEndpoint> def;
    std::optional<std::string> id;
    bool fell_back;
  } cases[] = {
      {"no name", std::nullopt, list, def, "z", false},
      {"no name, no default", std::nullopt, list, std::nullopt, std::nullopt, false},
      {"first exact match", "Speakers", list, def, "b", false},
      {"bytes differ", "speakers", list, def, "z", true},
      {"trailing space counts", "speakers ", list, def, "d", false},
      {"list unavailable", "Speakers", std::nullopt, def, "z", true},
      {"no match, no default", "Nothing", list, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto found = find_audio_device(c.wanted, c.list, c.def);
    EXPECT_EQ(found.fell_back, c.fell_back) << c.name;
    // Compares by id, with nullopt standing for no endpoint found.
    EXPECT_EQ(found.endpoint ? std::optional(found.endpoint->id) : std::nullopt, c.id) << c.name;
  }
}

TEST(ListDeviceNames, SortedOnceEachUnreadableLeftOut) {
  FakeAudioCapture fake;
  StreamFormat f{SampleFormat::F32, 48000, 2};
  fake.add_endpoint(out("1", "Speakers"), f);
  fake.add_endpoint(out("2", "HDMI"), f);
  fake.add_endpoint(out("3", "Speakers"), f);
  fake.add_endpoint(out("4", std::nullopt), f);
  fake.add_endpoint({"5", "Headset", Direction::Input}, f);
  // Outputs come back sorted with "Speakers" once, the nameless endpoint left out and the input
  // listed apart.
  auto names = list_device_names(fake);
  EXPECT_EQ(names.outputs, (std::vector<std::string>{"HDMI", "Speakers"}));
  EXPECT_EQ(names.inputs, (std::vector<std::string>{"Headset"}));
  fake.set_unavailable(Direction::Input, true);
  // An unavailable direction yields an empty list without affecting the other direction.
  EXPECT_TRUE(list_device_names(fake).inputs.empty());
  EXPECT_EQ(list_device_names(fake).outputs.size(), 2u);
}

// The fake stream as the recorder uses it: data reaches the track through
// the real sink, errors reach the warnings, and dropping ends its thread.
TEST(FakeCapture, DeliversScriptedBuffersAndHonoursTheDropRule) {
  testing::TempDir dir;
  FakeAudioCapture fake;
  StreamFormat f{SampleFormat::S16, 8000, 1};
  fake.add_endpoint({"mic", "Mic", Direction::Input}, f);
  fake.set_default(Direction::Input, "mic");
  auto ep = fake.default_endpoint(Direction::Input);
  ASSERT_TRUE(ep);
  auto format = fake.default_format(*ep, Direction::Input);
  ASSERT_TRUE(format);
  // The endpoint is input only, so asking for its output format yields nothing.
  EXPECT_FALSE(fake.default_format(*ep, Direction::Output));
  auto track = *create_track(dir / "me.wav", format->rate, format->channels);
  auto clock = std::make_shared<Guarded<RecordingClock>>();
  auto sink = std::make_shared<StreamSink>(clock, track, format->sample_format);
  Warnings warnings;
  // The data callback keeps the sink alive through its own shared_ptr. The error callback holds
  // warnings by reference, so the stream is reset below before warnings goes out of scope.
  auto stream = fake.open_stream(
      *ep, Direction::Input, *format, [sink](std::span<const std::byte> b) { sink->on_audio_data(b); },
      [&](const platform::StreamError& e) { on_stream_error(warnings, e); });
  ASSERT_TRUE(stream);
  auto handle = fake.stream_for("mic");
  handle->deliver_samples(std::vector<std::int16_t>(80, 8192));
  handle->raise({platform::StreamError::Kind::Other, "device lost"});
  handle->raise({platform::StreamError::Kind::Other, "device lost"});
  ASSERT_TRUE((*stream)->start());
  handle->wait_idle();
  EXPECT_EQ(track->lock()->samples, 159u);  // 8 kHz: two per input, the last half waits
  // The same error raised twice leaves one warning.
  EXPECT_EQ(warnings.snapshot(), std::vector<std::string>{"Recording problem: device lost"});
  // Resetting the stream drops it. After that the handle reports dropped and later deliveries no
  // longer reach the track.
  stream->reset();
  EXPECT_TRUE(handle->dropped());
  handle->deliver_samples(std::vector<std::int16_t>(80, 8192));
  EXPECT_EQ(track->lock()->samples, 159u);  // 8 kHz: two per input, the last half waits

  // A scripted open failure makes open_stream return that text as its error.
  fake.fail_open("mic", "Device or resource busy");
  auto failed = fake.open_stream(*ep, Direction::Input, *format, nullptr, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Device or resource busy");
}

}  // namespace
}  // namespace brantle::local
