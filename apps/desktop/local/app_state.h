#pragma once
// AppState: the shared state of the local server, built once at start and
// shared by reference count with the router, every handler, every session,
// the background tasks and the shell. Each concern sits behind its own lock;
// the paths, the token, the store handle and the port never change after
// the start and need none.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "apps/desktop/local/async_sync.h"
#include "apps/desktop/local/desktop_state.h"
#include "apps/desktop/local/meetings_state.h"
#include "apps/desktop/local/prefs.h"
#include "apps/desktop/local/rooms.h"
#include "apps/desktop/local/transcription_state.h"
#include "apps/desktop/local/updates_state.h"
#include "apps/desktop/system/shell_bridge.h"
#include "brantle-core/common/uuid.h"
#include "brantle-core/store/store.h"

namespace brantle::local {

class Runtime;

// A slot that is filled once and then only read.
template <typename T>
class SetOnce {
 public:
  // False when the slot was already filled; the first value stays.
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

struct AppState {
  AppState(std::filesystem::path data_dir, std::string token, std::shared_ptr<Store> store, Prefs prefs,
           std::uint16_t port, Runtime& runtime);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path prefs_path;  // data_dir / "desktop.json"
  const std::string token;                 // 64 hex digits; never written to disk or logged
  const std::filesystem::path data_dir;
  const std::shared_ptr<Store> store;

  std::mutex rooms_mu;
  std::unordered_map<Uuid, Room> rooms;

  Notifier changed;  // signalled after every local change; the sync loop waits on it

  std::mutex sync_status_mu;
  SyncStatus sync_status;
  AsyncLock sync_lock;

  std::mutex update_state_mu;
  UpdateState update_state;
  AsyncLock update_lock;

  std::mutex meeting_watch_mu;
  MeetingWatch meeting_watch;

  std::mutex recording_mu;
  std::optional<Recording> recording;

  std::mutex downloads_mu;
  std::map<std::string, std::shared_ptr<DownloadProgress>> downloads;

  std::mutex download_errors_mu;
  std::map<std::string, std::string> download_errors;

  std::mutex transcription_mu;
  TranscriptionQueue transcription;

  std::mutex prefs_mu;
  Prefs prefs;

  SetOnce<ShellBridge> shell;

  const std::uint16_t port;

  // The runtime the server runs on (worker threads and the blocking pool).
  Runtime& runtime;
};

}  // namespace brantle::local
