/*
 * Implements AudioCapture over PulseAudio's threaded main loop. Each call opens its own Loop, a
 * loop thread with a connected context, runs one or two info queries through run_operation and
 * drops the connection on return. open_stream instead hands its Loop to a PulseStream, which keeps
 * it for the stream's life. Callbacks run on the loop thread and publish results through
 * Loop::update under the Loop's mutex, while the calling thread waits in Loop::wait against a
 * deadline. Device lookups give up at once when the thread's lookup deadline has passed and cap
 * their waits by it.
 */
#include "apps/desktop/platform/pulse_audio_capture.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace brantle::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Turns a PulseAudio error code into its text, as the error of an expected.
std::unexpected<std::string> fail(int pa_error) { return std::unexpected(std::string(pa_strerror(pa_error))); }

// RAII for the main loop's lock.
class LoopLock {
 public:
  // Objects of a threaded loop may be touched from other threads only while this lock is held.
  explicit LoopLock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(ml_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* ml_;
};

// One threaded main loop with one connected context. Waits for the loop's
// callbacks happen on our own condition variable, so every wait has a
// deadline (the loop's own wait has none).
class Loop {
 public:
  // `limit`: a deadline every wait of this loop ends by as well.
  static std::expected<std::unique_ptr<Loop>, std::string> connect(const PulseOptions& options,
                                                                   std::optional<Clock::time_point> limit = {}) {
    // The Loop gets its final address before any callback is registered, because that address is
    // the callbacks' userdata. On each early return the unique_ptr's destructor releases whatever
    // was created.
    std::unique_ptr<Loop> loop(new Loop(options.timeout, limit));
    loop->ml_ = pa_threaded_mainloop_new();
    if (!loop->ml_) return fail(PA_ERR_INTERNAL);
    loop->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop->ml_), options.client_name.c_str());
    if (!loop->ctx_) return fail(PA_ERR_INTERNAL);
    pa_context_set_state_callback(loop->ctx_, &Loop::on_context_state, loop.get());
    // No autospawn: the program never starts a sound server of its own.
    if (pa_context_connect(loop->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(pa_context_errno(loop->ctx_));
    if (pa_threaded_mainloop_start(loop->ml_) < 0) return fail(PA_ERR_INTERNAL);
    // Waits outside the loop lock; a context that fails or ends stops the wait early, and false
    // then means failure or time-out.
    bool ready = loop->wait([&] { return loop->context_state_ == PA_CONTEXT_READY; });
    if (!ready) return std::unexpected(loop->failure_text());
    return loop;
  }

  ~Loop() {
    if (ml_) {
      // The context is unhooked and disconnected under the loop lock before the loop stops, so its
      // state callback cannot reach a Loop being destroyed.
      if (ctx_) {
        LoopLock lock(ml_);
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
        ctx_ = nullptr;
      }
      // Joins the loop thread: no callback of this loop runs afterwards.
      pa_threaded_mainloop_stop(ml_);
      pa_threaded_mainloop_free(ml_);
    } else if (ctx_) {
      // A context without a loop is only released.
      pa_context_unref(ctx_);
    }
  }

  pa_threaded_mainloop* ml() const { return ml_; }
  pa_context* ctx() const { return ctx_; }

  // Waits (without the loop lock) until `done()` holds, the context fails or
  // the time-out passes; `done` is evaluated under the wait mutex.
  template <typename Pred>
  bool wait(Pred done) {
    std::unique_lock lk(mu_);
    auto deadline = Clock::now() + timeout_;
    // The nearer deadline wins: with a 2 s timeout and a limit 0.5 s away, the wait ends after 0.5
    // s.
    if (limit_ && *limit_ < deadline) deadline = *limit_;
    // The predicates run under mu_, the same mutex update holds when callbacks set their flags.
    cv_.wait_until(lk, deadline, [&] { return done() || context_failed(); });
    // Only done decides the result, so a failed context gives false even though the wait ended
    // early.
    return done();
  }
  // Runs `f` under the wait mutex and wakes waiters; called from callbacks.
  template <typename F>
  void update(F f) {
    {
      std::lock_guard lk(mu_);
      f();
    }
    // Notifies after the mutex is released, so woken waiters do not block on it at once.
    cv_.notify_all();
  }
  std::string failure_text() {
    LoopLock lock(ml_);
    int err = pa_context_errno(ctx_);
    bool failed = context_failed_locked();
    // A wait that ended without a failed context, or a failure with no error code, is reported as
    // a time-out.
    return pa_strerror(failed && err ? err : PA_ERR_TIMEOUT);
  }

  // Called once the context fails while a stream runs (under the loop lock).
  std::function<void(int)> on_failure;

 private:
  Loop(std::chrono::milliseconds timeout, std::optional<Clock::time_point> limit)
      : timeout_(timeout), limit_(limit) {}

  bool context_failed() const {
    return context_state_ == PA_CONTEXT_FAILED || context_state_ == PA_CONTEXT_TERMINATED;
  }
  bool context_failed_locked() {
    std::lock_guard lk(mu_);
    return context_failed();
  }

  static void on_context_state(pa_context* c, void* userdata) {
    auto* self = static_cast<Loop*>(userdata);
    pa_context_state_t state = pa_context_get_state(c);
    self->update([&] { self->context_state_ = state; });
    // Runs on the loop thread with the loop lock held, after the new state has been published to
    // waiters.
    if (state == PA_CONTEXT_FAILED && self->on_failure) self->on_failure(pa_context_errno(c));
  }

  std::chrono::milliseconds timeout_;
  std::optional<Clock::time_point> limit_;
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  // Written by on_context_state on the loop thread and read by waiters.
  pa_context_state_t context_state_ = PA_CONTEXT_UNCONNECTED;  // under mu_
};

// Starts one operation under the loop lock and waits for its end; on a
// time-out or a failed context the operation is cancelled, so its callback
// never runs after this returns.
template <typename Start>
std::expected<void, std::string> run_operation(Loop& loop, bool& done, Start start) {
  pa_operation* op;
  {
    LoopLock lock(loop.ml());
    op = start(loop.ctx());
    // A null operation means the request was refused; the context's error is read while the lock
    // is still held.
    if (!op) return fail(pa_context_errno(loop.ctx()));
  }
  bool ok = loop.wait([&] { return done; });
  {
    LoopLock lock(loop.ml());
    // Cancelling on time-out or failure keeps the callback from running later against the caller's
    // query, which lives on its stack.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  if (!ok) return std::unexpected(loop.failure_text());
  return {};
}

struct DeviceInfo {
  std::string name;
  std::optional<std::string> description;
  pa_sample_spec native_format{};  // the rate and channels the device runs at
  std::string monitor_source;  // sinks: the source that records what it plays
  bool is_monitor = false;     // sources: the monitor of a sink
};

struct DeviceQuery {
  Loop* loop;
  bool done = false;
  int error = 0;
  std::vector<DeviceInfo> devices;
};

DeviceInfo from_sink(const pa_sink_info* i) {
  DeviceInfo d;
  d.name = i->name ? i->name : "";
  if (i->description) d.description = i->description;
  d.native_format = i->sample_spec;
  d.monitor_source = i->monitor_source_name ? i->monitor_source_name : "";
  return d;
}

DeviceInfo from_source(const pa_source_info* i) {
  DeviceInfo d;
  d.name = i->name ? i->name : "";
  if (i->description) d.description = i->description;
  d.native_format = i->sample_spec;
  d.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  return d;
}

void on_sink(pa_context* c, const pa_sink_info* i, int eol, void* userdata) {
  auto* q = static_cast<DeviceQuery*>(userdata);
  // The list calls back once per device with eol 0, then once more with eol nonzero; a negative
  // eol means the list failed. Devices are appended without mu_; the waiter reads them only after
  // it has seen done, which update sets under mu_.
  if (eol == 0 && i) {
    q->devices.push_back(from_sink(i));
    return;
  }
  int err = eol < 0 ? pa_context_errno(c) : 0;
  q->loop->update([&] {
    q->error = err;
    q->done = true;
  });
}

void on_source(pa_context* c, const pa_source_info* i, int eol, void* userdata) {
  auto* q = static_cast<DeviceQuery*>(userdata);
  if (eol == 0 && i) {
    q->devices.push_back(from_source(i));
    return;
  }
  int err = eol < 0 ? pa_context_errno(c) : 0;
  q->loop->update([&] {
    q->error = err;
    q->done = true;
  });
}

// Every device of a direction (outputs: sinks; inputs: all sources).
std::expected<std::vector<DeviceInfo>, std::string> query_devices(Loop& loop, Direction d) {
  // Starts with done false; on_sink or on_source sets it once the list ends.
  DeviceQuery q{&loop, false, 0, {}};
  auto r = run_operation(loop, q.done, [&](pa_context* c) {
    return d == Direction::Output ? pa_context_get_sink_info_list(c, on_sink, &q)
                                  : pa_context_get_source_info_list(c, on_source, &q);
  });
  if (!r) return std::unexpected(r.error());
  // An error reported at the end of the list, after run_operation itself succeeded.
  if (q.error) return fail(q.error);
  return std::move(q.devices);
}

// One device by its name.
std::expected<DeviceInfo, std::string> query_device(Loop& loop, Direction d, const std::string& name) {
  DeviceQuery q{&loop, false, 0, {}};
  auto r = run_operation(loop, q.done, [&](pa_context* c) {
    return d == Direction::Output ? pa_context_get_sink_info_by_name(c, name.c_str(), on_sink, &q)
                                  : pa_context_get_source_info_by_name(c, name.c_str(), on_source, &q);
  });
  if (!r) return std::unexpected(r.error());
  if (q.error) return fail(q.error);
  // A by-name query that ends without any device gives PA_ERR_NOENTITY.
  if (q.devices.empty()) return fail(PA_ERR_NOENTITY);
  return std::move(q.devices.front());
}

struct ServerQuery {
  Loop* loop;
  bool done = false;
  std::string default_sink;
  std::string default_source;
};

// Called once; a null info leaves both names empty, which default_endpoint treats as no default.
void on_server(pa_context*, const pa_server_info* i, void* userdata) {
  auto* q = static_cast<ServerQuery*>(userdata);
  if (i) {
    q->default_sink = i->default_sink_name ? i->default_sink_name : "";
    q->default_source = i->default_source_name ? i->default_source_name : "";
  }
  q->loop->update([&] { q->done = true; });
}

// Whether this thread's shared lookup deadline has passed: then no
// connection is even tried.
bool lookups_expired() {
  auto limit = LookupDeadline::current();
  // Without a deadline for this thread, lookups are never skipped.
  return limit && Clock::now() >= *limit;
}

AudioEndpoint endpoint_of(const DeviceInfo& d, Direction dir) { return AudioEndpoint{d.name, d.description, dir}; }

// Maps each SampleFormat to its little-endian PulseAudio format; any other value gives
// PA_ERR_NOTSUPPORTED.
std::expected<pa_sample_format_t, std::string> pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    case SampleFormat::S32: return PA_SAMPLE_S32LE;
    case SampleFormat::S16: return PA_SAMPLE_S16LE;
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::S24: return PA_SAMPLE_S24LE;
  }
  return fail(PA_ERR_NOTSUPPORTED);
}

// ---------------------------------------------------------------- stream

class PulseStream final : public CaptureStream {
 public:
  PulseStream(std::unique_ptr<Loop> loop, DataCallback on_data, ErrorCallback on_error)
      : loop_(std::move(loop)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  // Builds and connects the record stream (corked); waits until it is ready.
  std::expected<void, std::string> connect(const std::string& source, const pa_sample_spec& wire,
                                           std::chrono::milliseconds fragment) {
    pa_channel_map map;
    // The server's default channel positions for the given channel count.
    pa_channel_map_init_extend(&map, wire.channels, PA_CHANNEL_MAP_DEFAULT);
    {
      LoopLock lock(loop_->ml());
      stream_ = pa_stream_new(loop_->ctx(), "Meeting recording", &wire, &map);
      if (!stream_) return fail(pa_context_errno(loop_->ctx()));
      pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      pa_stream_set_overflow_callback(stream_, &PulseStream::on_overflow, this);
      // A context failure while streaming reaches the caller's error callback as Kind::Other.
      loop_->on_failure = [this](int err) { report(StreamError{StreamError::Kind::Other, pa_strerror(err)}); };
      pa_buffer_attr attr;
      // The value -1 leaves these metrics to the server; only fragsize is chosen.
      attr.maxlength = static_cast<std::uint32_t>(-1);
      attr.tlength = static_cast<std::uint32_t>(-1);
      attr.prebuf = static_cast<std::uint32_t>(-1);
      attr.minreq = static_cast<std::uint32_t>(-1);
      // The fragment in bytes for the wire format: 20 ms of 48000 Hz stereo float is 48000 × 0.02
      // × 2 × 4 = 7680 bytes.
      attr.fragsize = static_cast<std::uint32_t>(
          pa_usec_to_bytes(static_cast<pa_usec_t>(fragment.count()) * PA_USEC_PER_MSEC, &wire));
      // Adjusted latency keeps blocks at the fragment size; left alone the
      // server may hand over seconds at once. A device that goes away ends
      // the stream (reported) rather than moving it elsewhere.
      auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                  PA_STREAM_DONT_MOVE);
      if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
        return fail(pa_context_errno(loop_->ctx()));
    }
    pa_stream_state_t seen = PA_STREAM_UNCONNECTED;
    bool ready = loop_->wait([&] {
      // The state is copied under the wait mutex, so the check after the wait sees the state that
      // ended it.
      seen = state_;
      return seen == PA_STREAM_READY || seen == PA_STREAM_FAILED;
    });
    if (!ready) return std::unexpected(loop_->failure_text());
    if (seen == PA_STREAM_FAILED) {
      LoopLock lock(loop_->ml());
      return fail(pa_context_errno(loop_->ctx()));
    }
    // Set only once the stream is ready, so a failure while connecting is returned here rather
    // than reported through on_error.
    connected_ = true;
    return {};
  }

  std::expected<void, std::string> start() override {
    LoopLock lock(loop_->ml());
    // Uncorking is requested without waiting for it; the operation is released at once and its
    // outcome is never checked.
    pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr);
    if (!op) return fail(pa_context_errno(loop_->ctx()));
    pa_operation_unref(op);
    return {};
  }

  ~PulseStream() override {
    if (stream_) {
      LoopLock lock(loop_->ml());
      // Every callback is cleared under the loop lock before the stream is disconnected, so none
      // can reach this object afterwards.
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      loop_->on_failure = nullptr;
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    // The stream is released first, then the Loop, whose destructor stops the loop thread.
    loop_.reset();  // stops the loop thread
  }

 private:
  void report(const StreamError& e) {
    if (on_error_) on_error_(e);
  }

  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    pa_stream_state_t state = pa_stream_get_state(s);
    self->loop_->update([&] { self->state_ = state; });
    // Failures before connect has finished are not reported; connect returns them instead.
    if (state == PA_STREAM_FAILED && self->connected_)
      self->report(StreamError{StreamError::Kind::Other, pa_strerror(pa_context_errno(pa_stream_get_context(s)))});
  }

  static void on_read(pa_stream* s, std::size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    // Drains everything readable in one callback, one peeked fragment at a time.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0) {
        self->report(StreamError{StreamError::Kind::Other, pa_strerror(pa_context_errno(pa_stream_get_context(s)))});
        return;
      }
      // No data to read: nothing is dropped here, and the loop ends.
      if (n == 0) break;
      // A hole (no data) is dropped.
      if (data && self->on_data_) self->on_data_(std::span(static_cast<const std::byte*>(data), n));
      pa_stream_drop(s);
    }
  }

  static void on_overflow(pa_stream*, void* userdata) {
    // Reported as an overrun; the stream keeps running.
    static_cast<PulseStream*>(userdata)->report(StreamError{StreamError::Kind::Overrun, "overrun"});
  }

  std::unique_ptr<Loop> loop_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  pa_stream_state_t state_ = PA_STREAM_UNCONNECTED;  // under the loop's wait mutex
  std::atomic<bool> connected_{false};
};

// ---------------------------------------------------------------- capture

class PulseAudioCapture final : public AudioCapture {
 public:
  explicit PulseAudioCapture(PulseOptions options) : options_(std::move(options)) {}

  std::optional<std::vector<AudioEndpoint>> list_endpoints(Direction direction) override {
    // A passed deadline gives no list at all rather than an empty one.
    if (lookups_expired()) return std::nullopt;
    auto loop = Loop::connect(options_, LookupDeadline::current());
    if (!loop) return std::nullopt;
    auto devices = query_devices(**loop, direction);
    if (!devices) return std::nullopt;
    std::vector<AudioEndpoint> out;
    for (const auto& d : *devices) {
      // Only input lists contain monitors, so for outputs this skips nothing.
      if (d.is_monitor) continue;  // an output's monitor is not a microphone
      out.push_back(endpoint_of(d, direction));
    }
    return out;
  }

  std::optional<AudioEndpoint> default_endpoint(Direction direction) override {
    if (lookups_expired()) return std::nullopt;
    auto loop = Loop::connect(options_, LookupDeadline::current());
    if (!loop) return std::nullopt;
    // The server info holds both defaults; the direction then picks which name is looked up.
    ServerQuery q{loop->get(), false, {}, {}};
    if (!run_operation(**loop, q.done, [&](pa_context* c) { return pa_context_get_server_info(c, on_server, &q); }))
      return std::nullopt;
    const std::string& name = direction == Direction::Output ? q.default_sink : q.default_source;
    // An empty name, as when the server gave no info, means no default.
    if (name.empty()) return std::nullopt;
    auto d = query_device(**loop, direction, name);
    // A monitor as default input means no microphone: recording it would
    // record the output twice.
    if (!d || d->is_monitor) return std::nullopt;
    return endpoint_of(*d, direction);
  }

  std::expected<StreamFormat, std::string> default_format(const AudioEndpoint& endpoint, Direction side) override {
    // The endpoint's own direction must match the side asked for.
    if (endpoint.direction != side) return fail(PA_ERR_NOTSUPPORTED);
    // Without the lookup deadline: only the options' timeout bounds these waits.
    auto loop = Loop::connect(options_);
    if (!loop) return std::unexpected(loop.error());
    auto d = query_device(**loop, side, endpoint.id);
    if (!d) return std::unexpected(d.error());
    // The server converts any device format to float for us.
    return StreamFormat{SampleFormat::F32, d->native_format.rate, d->native_format.channels};
  }

  std::expected<std::unique_ptr<CaptureStream>, std::string> open_stream(const AudioEndpoint& endpoint,
                                                                         Direction side,
                                                                         const StreamFormat& format,
                                                                         DataCallback on_data,
                                                                         ErrorCallback on_error) override {
    if (endpoint.direction != side) return fail(PA_ERR_NOTSUPPORTED);
    auto sample_format = pa_format(format.sample_format);
    if (!sample_format) return std::unexpected(sample_format.error());
    pa_sample_spec wire{*sample_format, format.rate, static_cast<std::uint8_t>(format.channels)};
    // The count is checked before its 8-bit narrowing can matter: 300 channels are rejected here
    // although the cast alone would have made them 44.
    if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&wire)) return fail(PA_ERR_INVALID);

    auto loop = Loop::connect(options_);
    if (!loop) return std::unexpected(loop.error());
    std::string source = endpoint.id;
    if (side == Direction::Output) {
      auto sink = query_device(**loop, Direction::Output, endpoint.id);
      if (!sink) return std::unexpected(sink.error());
      // An output is recorded through the monitor source of its sink.
      source = sink->monitor_source;
    }
    auto stream = std::make_unique<PulseStream>(std::move(*loop), std::move(on_data), std::move(on_error));
    // On failure the stream is destroyed here, and its destructor disconnects the stream and stops
    // the loop it owns.
    if (auto r = stream->connect(source, wire, options_.fragment); !r) return std::unexpected(r.error());
    return std::unique_ptr<CaptureStream>(std::move(stream));
  }

 private:
  PulseOptions options_;
};

}  // namespace

std::unique_ptr<AudioCapture> make_pulse_audio_capture(PulseOptions options) {
  return std::make_unique<PulseAudioCapture>(std::move(options));
}

}  // namespace brantle::platform
