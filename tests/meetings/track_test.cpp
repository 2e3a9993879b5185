/*
 * Tests the WAV track writer: the 44-byte header builder, tracks whose empty header waits in the
 * writer's buffer until a flush, silence padding in bounded pieces, finalizing that rewrites the
 * header sizes, error handling on a device that is always full, and the conversion of elapsed time
 * to a sample count. file_bytes and u32_at read a file back and decode the little-endian size
 * fields at offsets 4 and 40. Tests reach the writer, sample count, resampler and first_error
 * through lock().
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "apps/desktop/local/meetings/track.h"
#include "support/temp_dir.h"

namespace brantle::local {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t off) {
  // The top byte is widened before the 24-bit shift; after promotion to int, a byte of 0x80 or
  // more would not fit once shifted.
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (std::uint32_t(b[off + 3]) << 24);
}

TEST(WavHeader, BytesAndClamp) {
  const std::array<std::uint8_t, 44> zero = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                             16,  0,   0,   0,   1,  0, 1, 0, 0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0,
                                             2,   0,   16,  0,   'd', 'a', 't', 'a', 0, 0, 0, 0};
  // The empty header is compared whole once; the cases then check only the two size fields and
  // require bytes 8 to 39 to stay identical.
  EXPECT_EQ(wav_header(0), zero);
  struct Case {
    std::uint64_t size;
    std::uint32_t riff, data;
  } cases[] = {{0, 36, 0},
               {1000, 1036, 1000},
               {4294967259ull, 4294967295u, 4294967259u},
               {5'000'000'000ull, 4294967295u, 4294967259u}};
  // RIFF size is 36 plus the data size, capped at 4294967295, so 4294967259 is the largest data
  // size that fits. 5,000,000,000 is clamped to that same pair, and 1000 gives 1036.
  for (const auto& c : cases) {
    auto h = wav_header(c.size);
    std::vector<std::uint8_t> b(h.begin(), h.end());
    EXPECT_EQ(u32_at(b, 4), c.riff) << c.size;
    EXPECT_EQ(u32_at(b, 40), c.data) << c.size;
    EXPECT_EQ(std::memcmp(h.data() + 8, zero.data() + 8, 32), 0);
  }
}

TEST(Track, CreatedWithTheEmptyHeaderInTheBuffer) {
  TempDir dir;
  // A 48000 Hz stereo input gets a resampler factor of exactly 3.
  auto track = create_track(dir / "me.wav", 48000, 2);
  ASSERT_TRUE(track);
  EXPECT_EQ(fs::file_size(dir / "me.wav"), 0u);  // reaches the disk at the first flush
  auto t = (*track)->lock();
  EXPECT_EQ(t->samples, 0u);
  EXPECT_TRUE(t->resampler.exact);
  EXPECT_EQ(t->resampler.factor, 3u);
  // An explicit flush writes just the empty 44-byte header.
  ASSERT_TRUE(t->writer.flush());
  auto h = wav_header(0);
  EXPECT_EQ(file_bytes(dir / "me.wav"), std::vector<std::uint8_t>(h.begin(), h.end()));
  // Creation fails when the parent folder is missing; the folders are not created.
  EXPECT_FALSE(create_track(dir / "no" / "such" / "x.wav", 16000, 1));
}

TEST(Track, PadInPiecesOfAtMost4096Bytes) {
  TempDir dir;
  auto track = create_track(dir / "me.wav", 16000, 1);
  ASSERT_TRUE(track);
  auto t = (*track)->lock();
  std::vector<std::size_t> pieces;
  // The hook records the size of each piece handed to the file.
  t->writer.set_write_hook([&](std::size_t n) { pieces.push_back(n); });
  ASSERT_TRUE(pad_track(*t, 5000));
  // 5000 samples at 2 bytes each are 10000 bytes: 4096 + 4096 + 1808.
  EXPECT_EQ(pieces, (std::vector<std::size_t>{4096, 4096, 1808}));
  EXPECT_EQ(t->samples, 5000u);
  pieces.clear();
  // pad_track pads up to a total sample count. A target equal to the count, or below it, writes
  // nothing and leaves samples at 5000.
  ASSERT_TRUE(pad_track(*t, 5000));
  ASSERT_TRUE(pad_track(*t, 10));
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(t->samples, 5000u);
}

TEST(Track, FinalizeWritesTheHeaderAndKeepsThePosition) {
  TempDir dir;
  auto track = create_track(dir / "others.wav", 16000, 1);
  ASSERT_TRUE(track);
  auto t = (*track)->lock();
  ASSERT_TRUE(write_sample(*t, 0.5f));
  // Padding after one written sample adds 6999 silent samples, which gives 14000 data bytes and a
  // RIFF size of 14036.
  ASSERT_TRUE(pad_track(*t, 7000));
  ASSERT_TRUE(finalize_track(*t));
  auto b = file_bytes(dir / "others.wav");
  ASSERT_EQ(b.size(), 44u + 2 * 7000);
  EXPECT_EQ(u32_at(b, 40), 14000u);
  EXPECT_EQ(u32_at(b, 4), 14036u);
  EXPECT_EQ(b[44], 0x00);  // 16384 little-endian: the sample follows the header
  EXPECT_EQ(b[45], 0x40);
  // One more sample goes after the data; the header keeps the old size.
  ASSERT_TRUE(write_sample(*t, -1.0f));
  ASSERT_TRUE(t->writer.flush());
  b = file_bytes(dir / "others.wav");
  // The extra sample is on disk, but the header still says 14000 until the next finalize.
  ASSERT_EQ(b.size(), 44u + 2 * 7001);
  EXPECT_EQ(u32_at(b, 40), 14000u);
  EXPECT_EQ(b[b.size() - 2], 0x01);  // -32767 = 0x8001
  EXPECT_EQ(b[b.size() - 1], 0x80);
  ASSERT_TRUE(finalize_track(*t));
  // Finalizing again recounts the data: 7001 samples times 2 bytes give 14002.
  EXPECT_EQ(u32_at(file_bytes(dir / "others.wav"), 40), 14002u);
}

TEST(Track, AFullDiskIsKeptAsTheFirstError) {
  // /dev/full opens, but every write fails with ENOSPC. Finalizing therefore reports that text and
  // also records it as first_error.
  auto track = create_track("/dev/full", 16000, 1);
  ASSERT_TRUE(track) << track.error();
  auto t = (*track)->lock();
  auto r = finalize_track(*t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No space left on device");
  ASSERT_TRUE(t->first_error);
  EXPECT_EQ(*t->first_error, "No space left on device");
  // Setting first_error by hand shows that a later failure leaves the earlier text in place.
  t->first_error = "an earlier problem";
  EXPECT_FALSE(pad_track(*t, 100000));
  EXPECT_EQ(*t->first_error, "an earlier problem");
}

// A failing piece must not lose the count of the pieces before it, or the
// next header understates the data and later padding doubles it.
TEST(Track, PaddingCountsEveryPieceThatWentIn) {
  auto track = create_track("/dev/full", 16000, 1);
  ASSERT_TRUE(track);
  auto t = (*track)->lock();
  // 44 header bytes + 4096 fit the buffer; the second piece needs a flush,
  // which fails.
  auto r = pad_track(*t, 5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No space left on device");
  // 2048 samples are the 4096 bytes of the first piece, counted even though the call as a whole
  // failed.
  EXPECT_EQ(t->samples, 2048u);
}

TEST(Track, SamplesForElapsed) {
  using namespace std::chrono_literals;
  // At 16000 samples per second, one sample lasts 62500 ns. Negative durations give 0, and partial
  // samples are dropped: 62499 ns adds nothing, while 62600 ns adds one.
  EXPECT_EQ(samples_for_elapsed(0ns), 0u);
  EXPECT_EQ(samples_for_elapsed(-5s), 0u);
  EXPECT_EQ(samples_for_elapsed(10s), 160000u);
  EXPECT_EQ(samples_for_elapsed(1s + 62'499ns), 16000u);
  EXPECT_EQ(samples_for_elapsed(1s + 62'600ns), 16001u);
  // Even the largest duration gives the exact floor of 9223372036854775807 / 62500, which a 64-bit
  // product of nanoseconds and 16000 could not reach without overflowing.
  EXPECT_EQ(samples_for_elapsed(std::chrono::nanoseconds::max()), 147573952589676u);
}

}  // namespace
}  // namespace brantle::local
