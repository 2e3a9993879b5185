#pragma once
// An in-process server that records meetings from a FakeAudioCapture on a
// virtual clock, with the fake shell: "Speakers" (output, f32 48 kHz
// stereo) and "TestMic" (input, s16 16 kHz mono) are the defaults.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/meetings/track.h"
#include "brantle-core/common/json.h"
#include "local/fake_shell.h"
#include "local/support.h"
#include "support/fake_audio_capture.h"

namespace brantle::testing {

// A WAV track file as the tests see it.
struct WavFile {
  std::uintmax_t size = 0;
  std::uint32_t riff_size = 0;
  std::uint32_t data_size = 0;
  std::vector<std::int16_t> samples;  // every whole sample after the header

  static WavFile read(const std::filesystem::path& path) {
    WavFile w;
    std::string bytes = read_file(path);
    w.size = bytes.size();
    if (bytes.size() >= local::kWavHeaderSize) {
      std::memcpy(&w.riff_size, bytes.data() + 4, 4);
      std::memcpy(&w.data_size, bytes.data() + 40, 4);
      w.samples.resize((bytes.size() - local::kWavHeaderSize) / 2);
      if (!w.samples.empty())
        std::memcpy(w.samples.data(), bytes.data() + local::kWavHeaderSize, w.samples.size() * 2);
    }
    return w;
  }
  // The header describes exactly the data on disk.
  bool complete() const {
    return size >= local::kWavHeaderSize && data_size == size - local::kWavHeaderSize && riff_size == 36 + data_size;
  }
};

class MeetingFixture : public ::testing::Test {
 protected:
  using Direction = platform::Direction;

  MeetingFixture() {
    capture->add_endpoint({"spk", "Speakers", Direction::Output}, {platform::SampleFormat::F32, 48000, 2});
    capture->add_endpoint({"mic", "TestMic", Direction::Input}, {platform::SampleFormat::S16, 16000, 1});
    capture->set_default(Direction::Output, "spk");
    capture->set_default(Direction::Input, "mic");
  }

  // Starts the server (tests change the devices first when they need to).
  TestServer& server() {
    if (!server_) {
      server_.emplace(local::AudioState{capture, time});
      EXPECT_TRUE(server_->state().shell.set(shell));
    }
    return *server_;
  }
  local::AppState& state() { return server().state(); }

  Reply post(const std::string& path) { return server().call("POST", path); }
  Reply post_json(const std::string& path, const std::string& body) {
    return server().call("POST", path, {{"Content-Type", "application/json"}}, body);
  }
  Reply patch_settings(const std::string& body) {
    return server().call("PATCH", "/api/desktop/meeting/settings", {{"Content-Type", "application/json"}}, body);
  }
  Json status() {
    Reply r = server().get("/api/desktop/meeting");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }
  // The running recording's folder (from the status).
  std::filesystem::path folder() { return meetings_dir() / status()["recording"]["id"].get<std::string>(); }
  std::filesystem::path meetings_dir() { return server().dir() / "meetings"; }
  std::size_t meeting_folders() {
    std::error_code ec;
    if (!std::filesystem::exists(meetings_dir(), ec)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(meetings_dir()), {}));
  }
  void advance(std::chrono::steady_clock::duration d) { time->advance(d); }

  std::shared_ptr<local::VirtualTimeSource> time = std::make_shared<local::VirtualTimeSource>(
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(9));
  std::shared_ptr<FakeAudioCapture> capture = std::make_shared<FakeAudioCapture>();
  std::shared_ptr<FakeShellBridge> shell = std::make_shared<FakeShellBridge>();

 private:
  std::optional<TestServer> server_;
};

// Points the recording's open descriptor of `file` at /dev/full, so every
// later write to that track fails with "No space left on device".
inline void fill_disk_under(const std::filesystem::path& file) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target != file) continue;
    int fd = std::stoi(entry.path().filename().string());
    int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ASSERT_EQ(::dup2(full, fd), fd);
    ::close(full);
    return;
  }
  FAIL() << "no open descriptor of " << file;
}

}  // namespace brantle::testing
