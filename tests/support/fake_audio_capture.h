#pragma once
// An AudioCapture for tests that need exact samples: endpoints and defaults
// as the test sets them; each open stream delivers the buffers the test hands
// it (any format, rate and channel count) on a thread of its own, raises
// errors on demand and, when dropped, stops its thread before returning, so
// no callback runs afterwards.

#include <condition_variable>
#include <cstring>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "apps/desktop/platform/audio_capture.h"

namespace brantle::testing {

class FakeAudioCapture : public platform::AudioCapture {
 public:
  using AudioEndpoint = platform::AudioEndpoint;
  using Direction = platform::Direction;
  using StreamFormat = platform::StreamFormat;
  using StreamError = platform::StreamError;

  // One stream opened by the code under test.
  class Stream {
   public:
    // Queues one buffer of raw interleaved samples in the stream's format.
    void deliver(std::vector<std::byte> bytes) { push(std::move(bytes)); }
    // Queues samples given as values (float, int32_t, int16_t, ...).
    template <typename T>
    void deliver_samples(const std::vector<T>& values) {
      std::vector<std::byte> bytes(values.size() * sizeof(T));
      if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
      push(std::move(bytes));
    }
    // Queues a call of the error callback.
    void raise(StreamError error) { push(std::move(error)); }
    // Blocks until everything queued so far has been delivered.
    void wait_idle() {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return queue_.empty() && !busy_; });
    }
    bool started() const {
      std::lock_guard lk(mu_);
      return started_;
    }
    // True once the code under test dropped the stream (its thread is gone).
    bool dropped() const {
      std::lock_guard lk(mu_);
      return dropped_;
    }
    const AudioEndpoint& endpoint() const { return endpoint_; }
    const StreamFormat& format() const { return format_; }

   private:
    friend class FakeAudioCapture;
    using Item = std::variant<std::vector<std::byte>, StreamError>;

    void push(Item item) {
      {
        std::lock_guard lk(mu_);
        if (dropped_) return;
        queue_.push_back(std::move(item));
      }
      cv_.notify_all();
    }

    void run() {
      std::unique_lock lk(mu_);
      for (;;) {
        cv_.wait(lk, [&] { return stopping_ || (started_ && !queue_.empty()); });
        if (stopping_) return;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lk.unlock();
        if (auto* bytes = std::get_if<std::vector<std::byte>>(&item)) {
          if (on_data_) on_data_(std::span<const std::byte>(*bytes));
        } else if (on_error_) {
          on_error_(std::get<StreamError>(item));
        }
        lk.lock();
        busy_ = false;
        cv_.notify_all();
      }
    }

    void start() {
      {
        std::lock_guard lk(mu_);
        started_ = true;
      }
      cv_.notify_all();
    }

    void stop() {
      {
        std::lock_guard lk(mu_);
        stopping_ = true;
      }
      cv_.notify_all();
      if (thread_.joinable()) thread_.join();
      std::lock_guard lk(mu_);
      dropped_ = true;
      queue_.clear();
      cv_.notify_all();
    }

    AudioEndpoint endpoint_;
    StreamFormat format_;
    platform::DataCallback on_data_;
    platform::ErrorCallback on_error_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    bool busy_ = false;
    bool started_ = false;
    bool stopping_ = false;
    bool dropped_ = false;
    std::thread thread_;
  };

  // Adds an endpoint with its own format.
  void add_endpoint(AudioEndpoint endpoint, StreamFormat format) {
    std::lock_guard lk(mu_);
    endpoints_.push_back({std::move(endpoint), format});
  }
  // The default endpoint of a direction, by id (none: no default).
  void set_default(Direction d, std::optional<std::string> id) {
    std::lock_guard lk(mu_);
    defaults_[d] = std::move(id);
  }
  // Makes a direction's list unavailable.
  void set_unavailable(Direction d, bool unavailable) {
    std::lock_guard lk(mu_);
    unavailable_[d] = unavailable;
  }
  // The next open of this endpoint id fails with `text`.
  void fail_open(const std::string& id, std::string text) {
    std::lock_guard lk(mu_);
    open_failures_[id] = std::move(text);
  }
  // The streams opened so far, in order (shared with the code's handles).
  std::vector<std::shared_ptr<Stream>> streams() const {
    std::lock_guard lk(mu_);
    return streams_;
  }
  // The most recent stream opened on endpoint `id`.
  std::shared_ptr<Stream> stream_for(const std::string& id) const {
    std::lock_guard lk(mu_);
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it)
      if ((*it)->endpoint_.id == id) return *it;
    return nullptr;
  }

  std::optional<std::vector<AudioEndpoint>> list_endpoints(Direction d) override {
    std::lock_guard lk(mu_);
    if (unavailable_[d]) return std::nullopt;
    std::vector<AudioEndpoint> out;
    for (const auto& e : endpoints_)
      if (e.endpoint.direction == d) out.push_back(e.endpoint);
    return out;
  }

  std::optional<AudioEndpoint> default_endpoint(Direction d) override {
    std::lock_guard lk(mu_);
    auto id = defaults_[d];
    if (!id) return std::nullopt;
    for (const auto& e : endpoints_)
      if (e.endpoint.id == *id && e.endpoint.direction == d) return e.endpoint;
    return std::nullopt;
  }

  std::expected<StreamFormat, std::string> default_format(const AudioEndpoint& endpoint, Direction side) override {
    std::lock_guard lk(mu_);
    if (endpoint.direction != side) return std::unexpected(std::string("Not supported"));
    for (const auto& e : endpoints_)
      if (e.endpoint.id == endpoint.id) return e.format;
    return std::unexpected(std::string("No such entity"));
  }

  std::expected<std::unique_ptr<platform::CaptureStream>, std::string> open_stream(
      const AudioEndpoint& endpoint, Direction side, const StreamFormat& format, platform::DataCallback on_data,
      platform::ErrorCallback on_error) override {
    std::lock_guard lk(mu_);
    if (endpoint.direction != side) return std::unexpected(std::string("Not supported"));
    if (auto it = open_failures_.find(endpoint.id); it != open_failures_.end()) {
      std::string text = std::move(it->second);
      open_failures_.erase(it);
      return std::unexpected(text);
    }
    auto stream = std::make_shared<Stream>();
    stream->endpoint_ = endpoint;
    stream->format_ = format;
    stream->on_data_ = std::move(on_data);
    stream->on_error_ = std::move(on_error);
    stream->thread_ = std::thread([s = stream.get()] { s->run(); });
    streams_.push_back(stream);
    return std::unique_ptr<platform::CaptureStream>(new Handle(stream));
  }

 private:
  // What the code under test holds: dropping it stops the stream's thread.
  class Handle final : public platform::CaptureStream {
   public:
    explicit Handle(std::shared_ptr<Stream> s) : stream_(std::move(s)) {}
    ~Handle() override { stream_->stop(); }
    std::expected<void, std::string> start() override {
      stream_->start();
      return {};
    }

   private:
    std::shared_ptr<Stream> stream_;
  };

  struct Entry {
    AudioEndpoint endpoint;
    StreamFormat format;
  };

  mutable std::mutex mu_;
  std::vector<Entry> endpoints_;
  std::map<Direction, std::optional<std::string>> defaults_;
  std::map<Direction, bool> unavailable_;
  std::map<std::string, std::string> open_failures_;
  std::vector<std::shared_ptr<Stream>> streams_;
};

}  // namespace brantle::testing
