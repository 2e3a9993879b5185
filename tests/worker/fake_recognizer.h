#pragma once
// A scripted recogniser for in-process worker tests: raw segments and tokens
// as the library would give them, the detected language, the progress
// percentages to report, and switches for each failure. It records what the
// worker asked of it.

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/desktop/worker/recognizer.h"

namespace brantle::worker::testing {

struct FakeToken {
  RawToken data;
  std::optional<std::string> text;
};

struct FakeSegment {
  std::optional<std::string> text;
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
  std::vector<FakeToken> tokens;
};

// What each run returns; the last script repeats.
struct FakeRun {
  std::vector<FakeSegment> segments;
  std::optional<std::string> language = "en";
  std::vector<int> progress;
  int result = 0;
  std::optional<std::string> throw_text;  // the run "throws" this
};

struct FakeScript {
  bool load_fails = false;
  bool state_fails = false;
  std::vector<FakeRun> runs{FakeRun{}};
  std::int32_t eot = 50257;
};

// What the worker did, shared with the test after the recogniser is gone.
struct FakeLog {
  std::string model_path;
  std::optional<ContextParams> context;
  std::vector<RunParams> runs;
  std::vector<std::size_t> run_sizes;
  bool keep_samples = false;                   // set by the test: copy each run's samples
  std::vector<std::vector<float>> run_samples;  // when keep_samples is set
  int states_created = 0;
  std::atomic<int> states_freed = 0;  // watched from another thread
  bool destroyed = false;
};

class FakeRecognizer final : public Recognizer {
 public:
  FakeRecognizer(FakeScript script, std::shared_ptr<FakeLog> log) : script_(std::move(script)), log_(std::move(log)) {}
  ~FakeRecognizer() override { log_->destroyed = true; }

  bool load(const std::string& path, const ContextParams& p) override {
    log_->model_path = path;
    log_->context = p;
    return !script_.load_fails;
  }
  bool create_state() override {
    if (script_.state_fails) return false;
    ++log_->states_created;
    return true;
  }
  std::expected<int, std::string> run(const RunParams& p, const float* samples, int count,
                                      const std::function<void(int)>& progress) override {
    if (log_->keep_samples) log_->run_samples.emplace_back(samples, samples + count);
    current_ = &script_.runs[std::min(log_->runs.size(), script_.runs.size() - 1)];
    log_->runs.push_back(p);
    log_->run_sizes.push_back(static_cast<std::size_t>(count));
    for (int percent : current_->progress) progress(percent);
    if (current_->throw_text) return std::unexpected(*current_->throw_text);
    return current_->result;
  }
  std::optional<std::string> language() override { return current_->language; }
  std::int32_t end_of_text() override { return script_.eot; }
  int segment_count() override { return static_cast<int>(current_->segments.size()); }
  std::optional<std::string> segment_text(int s) override { return current_->segments.at(s).text; }
  std::int64_t segment_t0(int s) override { return current_->segments.at(s).t0; }
  std::int64_t segment_t1(int s) override { return current_->segments.at(s).t1; }
  int token_count(int s) override { return static_cast<int>(current_->segments.at(s).tokens.size()); }
  RawToken token_data(int s, int t) override { return current_->segments.at(s).tokens.at(t).data; }
  std::optional<std::string> token_text(int s, int t) override { return current_->segments.at(s).tokens.at(t).text; }
  void free_state() override { ++log_->states_freed; }

 private:
  FakeScript script_;
  std::shared_ptr<FakeLog> log_;
  const FakeRun* current_ = nullptr;
};

inline RecognizerFactory fake_factory(FakeScript script, std::shared_ptr<FakeLog> log) {
  return [script = std::move(script), log = std::move(log)] {
    return std::unique_ptr<Recognizer>(new FakeRecognizer(script, log));
  };
}

}  // namespace brantle::worker::testing
