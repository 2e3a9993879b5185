/*
 * Writes the meeting tracks as WAV files. create_track opens the file and puts a header for zero
 * data bytes into the writer's buffer; write_sample and pad_track then append 16-bit samples
 * through TrackWriter's buffer; finalize_track rewrites the header for the counted data.
 * TrackWriter flushes its buffer before every seek or position query, so the file offset always
 * matches the bytes handed to it. write_sample, pad_track and finalize_track pass each write
 * result through TrackState::note, which keeps the track's first error. samples_for_elapsed turns
 * the recording clock into the sample count that pad_track brings a track up to.
 */
#include "apps/desktop/local/meetings/track.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace brantle::local {

namespace {

// Every error text this file returns comes from here: the generic category's message for an errno
// value.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Little-endian: byte i holds bits 8i to 8i+7, so 16000 (0x3E80) becomes 80 3E 00 00.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Writes all of `n` bytes; returns how many went out and the error, if any.
std::pair<std::size_t, int> write_all(int fd, const std::uint8_t* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    // A write that takes nothing would loop forever; it is reported as a full device instead.
    if (w == 0) return {done, ENOSPC};
    done += static_cast<std::size_t>(w);
  }
  return {done, 0};
}

}  // namespace

std::array<std::uint8_t, kWavHeaderSize> wav_header(std::uint64_t data_size) {
  // With the clamp, 36 + 4294967259 = 4294967295, the largest u32, so the RIFF size cannot wrap.
  auto size = static_cast<std::uint32_t>(std::min(data_size, kMaxWavDataSize));
  std::array<std::uint8_t, kWavHeaderSize> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size counts everything after this field: 4 bytes for "WAVE", 24 for the fmt chunk and
  // 8 for the data chunk's header, hence 36 plus the data.
  put_u32(h.data() + 4, 36 + size);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);
  put_u16(h.data() + 22, 1);
  put_u32(h.data() + 24, kTrackRate);
  // The byte rate is 16000 frames × 2 bytes per mono 16-bit frame = 32000.
  put_u32(h.data() + 28, kTrackRate * 2);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, size);
  return h;
}

// ---------------------------------------------------------------- writer

TrackWriter::TrackWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

// A moved-from writer holds -1 and does nothing. Otherwise the last bytes are flushed with any
// error dropped, and the descriptor is closed.
TrackWriter::~TrackWriter() {
  if (fd_ >= 0) {
    (void)flush();
    ::close(fd_);
  }
}

// The exchange leaves -1 in the source, so its destructor neither flushes nor closes the moved
// descriptor.
TrackWriter::TrackWriter(TrackWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      write_hook_(std::move(other.write_hook_)) {}

std::expected<void, std::string> TrackWriter::flush() {
  if (buffer_.empty()) return {};
  auto [done, err] = write_all(fd_, buffer_.data(), buffer_.size());
  // Only the written prefix is erased. Unsent bytes stay at the front, so a later flush retries
  // them in their original order.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
  if (err) return std::unexpected(errno_text(err));
  return {};
}

// Only called when the piece does not fit beside the buffered bytes. The flush comes first so
// bytes reach the file in order. If that flush fails, nothing of this piece is taken.
std::expected<void, std::string> TrackWriter::write_slow(const void* data, std::size_t n) {
  if (auto r = flush(); !r) return r;
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (n >= kBufferSize) {
    auto [done, err] = write_all(fd_, p, n);
    if (err) {
      // Part of the piece reached the file; that part cannot be taken back,
      // so the rest is kept for the next flush rather than lost.
      if (done > 0) buffer_.insert(buffer_.end(), p + done, p + n);
      // Only a direct write that sent nothing reports its error here. After a partial write the
      // rest waits in the buffer and the error shows again at the next flush.
      if (done == 0) return std::unexpected(errno_text(err));
    }
    return {};
  }
  // The buffer is empty after the flush and n is below kBufferSize, so the piece fits.
  buffer_.insert(buffer_.end(), p, p + n);
  return {};
}

std::expected<void, std::string> TrackWriter::seek(std::uint64_t offset) {
  if (auto r = flush(); !r) return r;
  // The flush above is needed first; otherwise buffered bytes would land at the new offset.
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<std::uint64_t, std::string> TrackWriter::position() {
  if (auto r = flush(); !r) return std::unexpected(r.error());
  // After the flush this is the count of bytes handed to the writer, header included.
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return std::unexpected(errno_text(errno));
  return static_cast<std::uint64_t>(pos);
}

// ---------------------------------------------------------------- track

Resampler Resampler::for_stream(std::uint32_t rate, std::uint32_t channels) {
  // Rate 0 would divide by zero in `step`. As 1 it gives exact = false (1 % 16000 = 1). For 48000:
  // exact, factor 3, step 3.0. For 44100: not exact, step 2.75625.
  if (rate == 0) rate = 1;
  Resampler r;
  r.exact = rate % kTrackRate == 0;
  r.factor = rate / kTrackRate;
  r.step = static_cast<double>(rate) / static_cast<double>(kTrackRate);
  r.channels = std::max<std::uint32_t>(channels, 1);
  return r;
}

std::expected<std::shared_ptr<Track>, std::string> create_track(const std::filesystem::path& file,
                                                                std::uint32_t rate, std::uint32_t channels) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  TrackState state{TrackWriter(fd), 0, Resampler::for_stream(rate, channels), std::nullopt};
  auto header = wav_header(0);
  (void)state.writer.write(header.data(), header.size());  // fits the empty buffer
  return std::make_shared<Track>(std::move(state));
}

std::expected<void, std::string> write_sample(TrackState& track, float x) {
  // NaN is replaced first because std::clamp hands NaN back unchanged.
  if (std::isnan(x)) x = 0.0f;
  x = std::clamp(x, -1.0f, 1.0f);
  // For example, 0.5 × 32767 = 16383.5 rounds to 16384.
  auto v = static_cast<std::int16_t>(std::round(x * 32767.0f));
  // The cast to unsigned before the shift gives the high byte of the two's-complement value, e.g.
  // -1 gives FF FF.
  std::uint8_t bytes[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8)};
  auto r = track.note(track.writer.write(bytes, 2));
  if (r) ++track.samples;
  return r;
}

std::expected<void, std::string> pad_track(TrackState& track, std::uint64_t target) {
  static constexpr std::uint8_t zeros[4096] = {};
  while (track.samples < target) {
    // The missing byte count is always even, so each piece is a whole number of samples. For 3000
    // missing samples (6000 bytes) the pieces are 4096 and then 1904 bytes.
    std::uint64_t missing = (target - track.samples) * 2;
    auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(missing, sizeof zeros));
    if (auto r = track.note(track.writer.write(zeros, piece)); !r) return r;
    // Counted piece by piece: a later failure must not leave data uncounted.
    track.samples += piece / 2;
  }
  return {};
}

std::expected<void, std::string> finalize_track(TrackState& track) {
  // Normally 44 plus twice `samples`. The offset is kept so writing can go on after the data once
  // the header is rewritten.
  auto end = track.writer.position();
  if (!end) return track.note(std::unexpected(end.error()));
  if (auto r = track.note(track.writer.seek(0)); !r) return r;
  // The header comes from the sample count rather than the file offset.
  auto header = wav_header(track.samples * 2);
  if (auto r = track.note(track.writer.write(header.data(), header.size())); !r) return r;
  if (auto r = track.note(track.writer.seek(*end)); !r) return r;
  // This flush is what actually puts the rewritten header into the file.
  return track.note(track.writer.flush());
}

std::uint64_t samples_for_elapsed(std::chrono::nanoseconds elapsed) {
  // Whole seconds and the remainder are converted apart, so large counts keep their nanoseconds;
  // 1.5 s gives 24000 samples.
  double seconds = static_cast<double>(elapsed.count() / 1'000'000'000) +
                   static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9;
  double target = seconds * static_cast<double>(kTrackRate);
  // Catches zero and negative times.
  if (!(target > 0)) return 0;
  // 2^64: converting a larger double to uint64_t is undefined, so the largest count is returned
  // instead.
  if (target >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(target);
}

}  // namespace brantle::local
