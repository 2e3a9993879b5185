// The recogniser over whisper.cpp. whisper.cpp can throw from inside its C
// interface (a file that ends after its header loads as an empty model, and
// a run over it throws std::out_of_range), so every call that does work
// catches; nothing thrown leaves this file.

#include <whisper.h>

#include <exception>
#include <mutex>

#include "apps/desktop/worker/recognizer.h"

namespace brantle::worker {
namespace {

// Log sink that drops every message.
void discard_log(ggml_log_level, const char*, void*) {}

// The library's messages never reach standard error: the parent reads it as
// the worker's one error line.
void silence_library() {
  // Set once for the process, however many recognisers are made and from whichever threads.
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(discard_log, nullptr);
    ggml_log_set(discard_log, nullptr);
  });
}

// Carries the caller's progress function through the library's void pointer; it points at a local
// of run, so it holds only during that call.
struct ProgressTarget {
  const std::function<void(int)>* progress;
};

void on_progress(whisper_context*, whisper_state*, int percent, void* user) {
  const auto* target = static_cast<ProgressTarget*>(user);
  (*target->progress)(percent);
}

class WhisperRecognizer final : public Recognizer {
 public:
  WhisperRecognizer() { silence_library(); }
  // The state is freed before the context it was made from.
  ~WhisperRecognizer() override {
    free_state();
    if (ctx_) whisper_free(ctx_);
  }

  bool load(const std::string& model_path, const ContextParams& p) override {
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = p.use_gpu;
    cp.flash_attn = p.flash_attn;
    cp.gpu_device = p.gpu_device;
    cp.dtw_token_timestamps = p.dtw_token_timestamps;
    // The preset number is cast unchanged; 0 means none, as in ContextParams.
    cp.dtw_aheads_preset = static_cast<whisper_alignment_heads_preset>(p.dtw_aheads_preset);
    cp.dtw_n_top = p.dtw_n_top;
    // No custom heads, so the preset alone decides.
    cp.dtw_aheads = {0, nullptr};
    cp.dtw_mem_size = p.dtw_mem_size;
    try {
      // A file the library cannot load gives null, and anything thrown is turned into null the
      // same way.
      ctx_ = whisper_init_from_file_with_params_no_state(model_path.c_str(), cp);
    } catch (const std::exception&) {
      ctx_ = nullptr;
    } catch (...) {
      ctx_ = nullptr;
    }
    return ctx_ != nullptr;
  }

  bool create_state() override {
    // Any previous state is freed first, so at most one exists at a time.
    free_state();
    try {
      state_ = whisper_init_state(ctx_);
    } catch (...) {
      state_ = nullptr;
    }
    return state_ != nullptr;
  }

  std::expected<int, std::string> run(const RunParams& p, const float* samples, int count,
                                      const std::function<void(int)>& progress) override {
    whisper_full_params wp =
        whisper_full_default_params(p.greedy ? WHISPER_SAMPLING_GREEDY : WHISPER_SAMPLING_BEAM_SEARCH);
    wp.greedy.best_of = p.best_of;
    wp.n_threads = p.threads;
    wp.translate = p.translate;
    wp.no_context = p.no_context;
    wp.print_special = p.print_special;
    wp.print_progress = p.print_progress;
    wp.print_realtime = p.print_realtime;
    wp.print_timestamps = p.print_timestamps;
    wp.token_timestamps = p.token_timestamps;
    // Points into p, which outlives the library call.
    wp.language = p.language.c_str();
    wp.suppress_nst = p.suppress_nst;
    // Stack object that the callback reads; it is valid only until run returns.
    ProgressTarget target{&progress};
    wp.progress_callback = on_progress;
    wp.progress_callback_user_data = &target;
    try {
      // The library's result code comes back as a value even when it is nonzero; only something
      // thrown becomes an error.
      return whisper_full_with_state(ctx_, state_, wp, samples, count);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      // Covers anything thrown that is not a std::exception.
      return std::unexpected(std::string("unknown error"));
    }
  }

  std::optional<std::string> language() override {
    // A language id the library cannot name gives none.
    const char* code = whisper_lang_str(whisper_full_lang_id_from_state(state_));
    if (!code) return std::nullopt;
    return std::string(code);
  }
  std::int32_t end_of_text() override { return whisper_token_eot(ctx_); }
  int segment_count() override { return whisper_full_n_segments_from_state(state_); }
  std::optional<std::string> segment_text(int segment) override {
    const char* text = whisper_full_get_segment_text_from_state(state_, segment);
    if (!text) return std::nullopt;
    return std::string(text);
  }
  std::int64_t segment_t0(int segment) override { return whisper_full_get_segment_t0_from_state(state_, segment); }
  std::int64_t segment_t1(int segment) override { return whisper_full_get_segment_t1_from_state(state_, segment); }
  int token_count(int segment) override { return whisper_full_n_tokens_from_state(state_, segment); }
  RawToken token_data(int segment, int token) override {
    const whisper_token_data d = whisper_full_get_token_data_from_state(state_, segment, token);
    // Fields are copied unchanged, so the times stay in units of 10 ms.
    return {d.id, d.t0, d.t1, d.t_dtw};
  }
  std::optional<std::string> token_text(int segment, int token) override {
    const char* text = whisper_full_get_token_text_from_state(ctx_, state_, segment, token);
    if (!text) return std::nullopt;
    return std::string(text);
  }
  void free_state() override {
    // Resetting to null lets create_state and the destructor call this again without freeing
    // twice.
    if (state_) whisper_free_state(state_);
    state_ = nullptr;
  }

 private:
  whisper_context* ctx_ = nullptr;
  whisper_state* state_ = nullptr;
};

}  // namespace

RecognizerFactory default_recognizer_factory() {
  // Each call of the factory makes a new recogniser.
  return [] { return std::unique_ptr<Recognizer>(new WhisperRecognizer()); };
}

}  // namespace brantle::worker
