#include "apps/desktop/platform/pulse_microphone_usage.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace brantle::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> g_connects{0};

// The client property under which PipeWire's PulseAudio server reports the
// Flatpak application id of a sandboxed client.
constexpr const char* kSandboxIdProperty = "pipewire.access.portal.app_id";

std::optional<std::string> property(const pa_proplist* p, const char* key) {
  if (!p) return std::nullopt;
  const char* v = pa_proplist_gets(p, key);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

struct ClientInfo {
  std::optional<std::string> pid;
  std::optional<std::string> binary;
  std::optional<std::string> sandbox_id;
};

struct StreamInfo {
  std::uint32_t client = PA_INVALID_INDEX;
  std::uint32_t source = PA_INVALID_INDEX;
};

// Everything one scan asks the server for. The three lists are requested
// at once, so a scan on an open connection costs one round trip.
struct Scan {
  int pending = 0;  // lists not yet complete
  bool failed = false;
  std::set<std::uint32_t> monitors;  // sources that record an output
  std::vector<StreamInfo> streams;   // running, client-owned, in server order
  std::map<std::uint32_t, ClientInfo> clients;
};

// Ends one list: `eol` > 0 is its end, < 0 a failure.
bool list_ended(Scan& scan, int eol) {
  if (eol == 0) return false;
  if (eol < 0) scan.failed = true;
  --scan.pending;
  return true;
}

void on_source(pa_context*, const pa_source_info* i, int eol, void* userdata) {
  auto& scan = *static_cast<Scan*>(userdata);
  if (list_ended(scan, eol) || !i) return;
  if (i->monitor_of_sink != PA_INVALID_INDEX) scan.monitors.insert(i->index);
}

void on_source_output(pa_context*, const pa_source_output_info* i, int eol, void* userdata) {
  auto& scan = *static_cast<Scan*>(userdata);
  if (list_ended(scan, eol) || !i) return;
  // A module's stream (a remapped or looped-back source) is no program.
  if (i->corked || i->client == PA_INVALID_INDEX) return;
  scan.streams.push_back({i->client, i->source});
}

void on_client(pa_context*, const pa_client_info* i, int eol, void* userdata) {
  auto& scan = *static_cast<Scan*>(userdata);
  if (list_ended(scan, eol) || !i) return;
  scan.clients[i->index] = ClientInfo{property(i->proplist, PA_PROP_APPLICATION_PROCESS_ID),
                                      property(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
                                      property(i->proplist, kSandboxIdProperty)};
}

// One connection with a main loop of our own, run on the calling thread
// only while a scan waits: no thread of its own, and every wait is bounded
// by the scan's deadline. Kept between scans (a new connection per scan
// costs far more than the lists themselves); dropped after any failure.
class Connection {
 public:
  explicit Connection(const PulseMicrophoneOptions& options) {
    ml_ = pa_mainloop_new();
    if (!ml_) return;
    ctx_ = pa_context_new(pa_mainloop_get_api(ml_), options.client_name.c_str());
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, &Connection::on_state, this);
    // No autospawn: the program never starts a sound server of its own.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) failed_ = true;
  }

  ~Connection() {
    cancel_operations();
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_) pa_mainloop_free(ml_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs the loop until `done()`; false on a failure or at the deadline.
  template <typename Pred>
  bool run_until(Clock::time_point deadline, Pred done) {
    if (!ml_ || !ctx_) return false;
    while (!done()) {
      if (failed_ || state_ == PA_CONTEXT_FAILED || state_ == PA_CONTEXT_TERMINATED) return false;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      if (pa_mainloop_prepare(ml_, static_cast<int>(std::min<long long>(left, 1'000'000'000))) < 0) return false;
      if (pa_mainloop_poll(ml_) < 0) return false;
      if (pa_mainloop_dispatch(ml_) < 0) return false;
    }
    return true;
  }

  bool ready(Clock::time_point deadline) {
    return run_until(deadline, [&] { return state_ == PA_CONTEXT_READY; });
  }

  // Asks for the three lists into `scan` and waits for them; false when the
  // context refuses one, fails or the deadline passes (the connection is
  // then of no further use).
  bool query(Scan& scan, Clock::time_point deadline) {
    auto keep = [&](pa_operation* op) {
      if (!op) return false;
      ops_.push_back(op);
      ++scan.pending;
      return true;
    };
    bool ok = keep(pa_context_get_source_info_list(ctx_, &on_source, &scan)) &&
              keep(pa_context_get_source_output_info_list(ctx_, &on_source_output, &scan)) &&
              keep(pa_context_get_client_info_list(ctx_, &on_client, &scan)) &&
              run_until(deadline, [&] { return scan.pending == 0 || scan.failed; }) && !scan.failed;
    // Cancelled unless complete: no callback may reach `scan` after this.
    cancel_operations();
    return ok;
  }

 private:
  static void on_state(pa_context* c, void* userdata) {
    static_cast<Connection*>(userdata)->state_ = pa_context_get_state(c);
  }

  void cancel_operations() {
    for (pa_operation* op : ops_) {
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    ops_.clear();
  }

  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_context_state_t state_ = PA_CONTEXT_UNCONNECTED;
  bool failed_ = false;
  std::vector<pa_operation*> ops_;
};

class PulseMicrophoneUsage final : public MicrophoneUsage {
 public:
  explicit PulseMicrophoneUsage(PulseMicrophoneOptions options)
      : options_(std::move(options)), own_pid_(std::to_string(::getpid())) {}

  std::vector<std::string> scan() override {
    std::lock_guard hold(mu_);
    const auto now = Clock::now();
    const auto deadline = now + options_.timeout;
    Scan scan;
    bool fresh = false;
    if (!conn_) {
      // No server lately: a new context (its configuration read, every
      // socket tried) costs more than the whole scan, so not at every tick.
      if (now < retry_at_) return {};
      conn_ = std::make_unique<Connection>(options_);
      g_connects.fetch_add(1, std::memory_order_relaxed);
      fresh = true;
    }
    if (!conn_->ready(deadline) || !conn_->query(scan, deadline)) {
      // Gone, refusing or too slow. A connection that worked until now is
      // tried again at the next scan; one that never came up waits longer
      // each time.
      conn_.reset();
      if (fresh) {
        retry_at_ = Clock::now() + pause_;
        pause_ = std::min(pause_.count() == 0 ? std::chrono::milliseconds(6000) : pause_ * 2, options_.retry_pause_max);
      }
      return {};
    }
    pause_ = std::chrono::milliseconds(0);
    retry_at_ = {};
    std::vector<std::string> names;
    for (const auto& stream : scan.streams) {
      if (scan.monitors.contains(stream.source)) continue;  // records an output, not a microphone
      auto client = scan.clients.find(stream.client);
      if (client == scan.clients.end()) continue;
      const ClientInfo& info = client->second;
      if (info.pid == own_pid_) continue;  // this program's own recording
      std::optional<std::string> exe;
      if (!info.sandbox_id && info.pid) exe = process_executable(*info.pid);
      if (auto name = microphone_entry_name(info.sandbox_id, exe, info.binary)) names.push_back(std::move(*name));
    }
    return names;
  }

 private:
  PulseMicrophoneOptions options_;
  std::string own_pid_;
  std::mutex mu_;  // one scan at a time on the kept connection
  std::unique_ptr<Connection> conn_;
  Clock::time_point retry_at_{};              // no connection attempt before this
  std::chrono::milliseconds pause_{0};        // the pause after the next failed attempt
};

}  // namespace

std::optional<std::string> microphone_entry_name(const std::optional<std::string>& sandbox_id,
                                                 const std::optional<std::string>& exe_path,
                                                 const std::optional<std::string>& binary) {
  if (sandbox_id && !sandbox_id->empty()) return *sandbox_id;
  const std::optional<std::string>& path = exe_path && !exe_path->empty() ? exe_path : binary;
  if (!path || path->empty()) return std::nullopt;
  std::string name = *path;
  std::replace(name.begin(), name.end(), '/', '#');
  if (name.find('#') == std::string::npos) name.insert(name.begin(), '#');
  return name;
}

std::optional<std::string> process_executable(std::string_view pid) {
  // The id comes from the client's own properties: only digits reach the path.
  if (pid.empty() || pid.size() > 10 || pid.front() == '0') return std::nullopt;
  if (!std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const std::string link = "/proc/" + std::string(pid) + "/exe";
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

std::uint64_t pulse_microphone_connects() { return g_connects.load(std::memory_order_relaxed); }

std::unique_ptr<MicrophoneUsage> make_pulse_microphone_usage(PulseMicrophoneOptions options) {
  return std::make_unique<PulseMicrophoneUsage>(std::move(options));
}

}  // namespace brantle::platform
