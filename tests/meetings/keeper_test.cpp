#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "apps/desktop/local/meetings/audio.h"
#include "support/temp_dir.h"

namespace brantle::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

std::uint32_t header_data_size(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<unsigned char> b(44);
  in.read(reinterpret_cast<char*>(b.data()), 44);
  return b[40] | (b[41] << 8) | (b[42] << 16) | (std::uint32_t(b[43]) << 24);
}

// The keeper on a virtual clock: each step waits until the keeper sleeps,
// then moves the clock one cycle on, so an hour takes milliseconds.
class Keeper : public ::testing::Test {
 protected:
  void SetUp() override { clock_->lock()->started = time_.now(); }
  // Starts the keeper on two tracks: files in the test folder, or /dev/null
  // for long runs.
  void start(bool to_null = false) {
    for (const char* name : {"others.wav", "me.wav"})
      tracks_.push_back(*create_track(to_null ? fs::path("/dev/null") : dir_ / name, 48000, 2));
    thread_ = std::thread([this] { silence_keeper(tracks_, stop_, clock_, time_); });
  }
  void TearDown() override {
    stop_->store(true);
    while (thread_.joinable()) {
      wait_asleep();
      time_.advance(kKeeperCycle);
      thread_.join();
    }
  }
  void wait_asleep() {
    for (int i = 0; i < 100000 && time_.waiting() != 1; ++i) std::this_thread::yield();
    ASSERT_EQ(time_.waiting(), 1u);
  }
  void cycles(int n) {
    for (int i = 0; i < n; ++i) {
      wait_asleep();
      time_.advance(kKeeperCycle);
    }
    wait_asleep();  // the last cycle has finished its work
  }
  std::uint64_t samples(std::size_t i) { return tracks_[i]->lock()->samples; }

  TempDir dir_;
  VirtualTimeSource time_;
  SharedClock clock_ = std::make_shared<Guarded<RecordingClock>>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::shared_ptr<Track>> tracks_;
  std::thread thread_;
};

TEST_F(Keeper, SilentStreamsFollowTheClockMinus3200WithHeadersEvery20Cycles) {
  start();
  cycles(1);
  EXPECT_EQ(samples(0), 800u);  // 250 ms = 4000 samples, less the lag
  cycles(18);                   // 19 cycles: no header yet
  EXPECT_EQ(header_data_size(dir_ / "others.wav"), 0u);
  cycles(1);  // cycle 20 rewrites the header
  EXPECT_EQ(header_data_size(dir_ / "others.wav"), 2u * (80000 - 3200));
  cycles(19);  // cycle 39: still the header of cycle 20
  EXPECT_EQ(header_data_size(dir_ / "me.wav"), 2u * (80000 - 3200));
  cycles(1);  // 10 s
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(samples(i), 160000u - 3200);
  EXPECT_EQ(header_data_size(dir_ / "me.wav"), 2u * (160000 - 3200));
  EXPECT_EQ(fs::file_size(dir_ / "me.wav"), 44u + 2 * (160000 - 3200));
}

TEST_F(Keeper, AddsNothingWhilePaused) {
  start();
  cycles(8);  // 2 s
  clock_->lock()->paused_at = time_.now();
  cycles(40);
  EXPECT_EQ(samples(0), 32000u - 3200);
  clock_->with([&](RecordingClock& c) {
    c.paused_total += time_.now() - *c.paused_at;
    c.paused_at.reset();
  });
  cycles(4);  // 3 s of recording
  EXPECT_EQ(samples(0), 48000u - 3200);
  EXPECT_EQ(samples(1), 48000u - 3200);
}

TEST_F(Keeper, NeverCutsATrackThatRanAhead) {
  start();
  ASSERT_TRUE(pad_track(*tracks_[1]->lock(), 100000));
  cycles(20);  // 5 s = 80000 samples
  EXPECT_EQ(samples(1), 100000u);
  EXPECT_EQ(samples(0), 80000u - 3200);
  EXPECT_EQ(header_data_size(dir_ / "me.wav"), 200000u);
}

TEST_F(Keeper, AnHourOfSilence) {
  start(true);
  cycles(4 * 3600);
  EXPECT_EQ(samples(0), 3600u * 16000 - 3200);
  EXPECT_EQ(samples(1), 3600u * 16000 - 3200);
}

}  // namespace
}  // namespace brantle::local
