#pragma once
// The speech recogniser as worker mode sees it: the few calls it makes, in
// the raw shapes the library gives (times in units of 10 ms, token ids, text
// bytes that may be cut inside a UTF-8 character), so that every conversion
// of those values is our own, tested code. The whisper.cpp adapter
// implements it; tests use a scripted fake.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brantle::worker {

// How the model is loaded.
struct ContextParams {
  bool use_gpu = false;
  bool flash_attn = false;
  int gpu_device = 0;
  // DTW token times: on exactly when an alignment-head preset was chosen.
  bool dtw_token_timestamps = false;
  int dtw_aheads_preset = 0;  // 0: none
  int dtw_n_top = -1;
  // No custom alignment heads: always the preset's.
  std::size_t dtw_mem_size = 134217728;
  friend bool operator==(const ContextParams&, const ContextParams&) = default;
};

// One run's settings; everything not named keeps the library's greedy default.
struct RunParams {
  bool greedy = true;
  int best_of = 1;
  int threads = 4;
  bool translate = false;
  bool no_context = true;
  bool print_special = false;
  bool print_progress = false;
  bool print_realtime = false;
  bool print_timestamps = false;
  bool token_timestamps = true;
  std::string language;
  bool suppress_nst = true;
  friend bool operator==(const RunParams&, const RunParams&) = default;
};

// One token as the library reports it; times in units of 10 ms, t_dtw
// negative when DTW did not run.
struct RawToken {
  std::int32_t id = 0;
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
  std::int64_t t_dtw = -1;
};

// The loaded model (the context) with at most one decoding state at a time.
// Calls about segments and tokens read the current state after a run.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Loads the model file; false when it did not load.
  virtual bool load(const std::string& model_path, const ContextParams& params) = 0;
  // Creates the decoding state for the next run; false when none could be made.
  virtual bool create_state() = 0;
  // Runs over the samples; calls `progress` with the library's percentage.
  // The value is the library's result code (0: success); an error holds the
  // text of an exception thrown inside the library.
  virtual std::expected<int, std::string> run(const RunParams& params, const float* samples, int count,
                                              const std::function<void(int)>& progress) = 0;
  // The code of the state's detected language, or none.
  virtual std::optional<std::string> language() = 0;
  virtual std::int32_t end_of_text() = 0;
  virtual int segment_count() = 0;
  virtual std::optional<std::string> segment_text(int segment) = 0;
  virtual std::int64_t segment_t0(int segment) = 0;
  virtual std::int64_t segment_t1(int segment) = 0;
  virtual int token_count(int segment) = 0;
  virtual RawToken token_data(int segment, int token) = 0;
  virtual std::optional<std::string> token_text(int segment, int token) = 0;
  // Frees the decoding state.
  virtual void free_state() = 0;
};

// Makes the recogniser of a worker process, or null when this build has none.
// Called once, after the arguments were checked.
using RecognizerFactory = std::function<std::unique_ptr<Recognizer>()>;

// The recogniser this build was made with: whisper.cpp, or none.
RecognizerFactory default_recognizer_factory();

}  // namespace brantle::worker
