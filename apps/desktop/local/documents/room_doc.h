#pragma once
// The document of an open page-document room, decoded once and kept while
// the room lives, and the room's group commit: the updates its sessions send
// while a commit is running wait together and go into the next transaction,
// each relayed and acknowledged only after that transaction committed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apps/desktop/local/http/async_sync.h"
#include "apps/desktop/local/documents/doc_channel.h"
#include "brantle-core/common/uuid.h"
#include "ycrdt/doc.h"

namespace brantle {
class Store;
}

namespace brantle::local {

using DocBytesView = std::span<const std::uint8_t>;

// One session's wait for its update's commit.
class SaveTicket {
 public:
  // Called once the outcome is known, outside every lock; must not block.
  void set_waker(std::function<void()> waker);
  void finish(bool saved);
  // None while the commit is still to come.
  std::optional<bool> outcome() const;

 private:
  mutable std::mutex mu_;
  std::optional<bool> saved_;
  std::function<void()> waker_;
};

struct PendingSave {
  std::vector<std::uint8_t> update;
  Uuid origin;  // the session that sent it; its own relay is skipped by that session
  std::shared_ptr<SaveTicket> ticket;
};

// A room's page update log is compacted at once when it passes either bound.
inline constexpr std::int64_t kCompactLogRows = 1000;
inline constexpr std::int64_t kCompactLogBytes = 1 << 20;

class RoomDoc : public std::enable_shared_from_this<RoomDoc> {
 public:
  // `stored` is the stored state read when `held_version` (Store::doc_version)
  // was current or later; an undecodable one leaves the document unknown
  // until the next save reads it again. `logged` (may be null) is notified
  // after each commit, for the compaction of idle rooms.
  RoomDoc(const Uuid& page_id, std::string epoch, DocBytesView stored, std::uint64_t held_version,
          DocSender events, std::shared_ptr<Notifier> logged = nullptr);

  // Queues a save. True when no commit runs for the room: the caller then
  // runs drain() (on a thread that may block).
  bool submit(PendingSave save);
  // Commits the queued saves, all that waited together in one transaction,
  // until none is left.
  void drain(Store& store);

  // The whole document, for a session that just joined; none while unknown.
  std::optional<std::vector<std::uint8_t>> encode_state();
  // The encoded state vector; empty while unknown.
  std::vector<std::uint8_t> state_vector();
  // Takes in a stored state read when `version` was current or later: what
  // it holds beyond the document is applied and relayed with the nil origin.
  void absorb(DocBytesView stored, std::uint64_t version);

  // Folds the page's update log into its stored state and text, from what
  // the store holds: also right for a room whose document is unknown (a
  // failed save) or no longer the page's (trashed, a new epoch), and it
  // keeps what was saved after the room ended. Never holds the document's
  // lock while it works, so the room's saves go on meanwhile. True when
  // done or nothing was logged; a failure keeps the log (readers merge it)
  // until the room's next save.
  bool compact(Store& store);
  // Whether this room's saves left updates in the page's log.
  bool has_log() const;
  // When the page's log is due for compaction (idle for `idle`, or at once
  // past a bound); none while this room's saves left nothing in it.
  std::optional<std::chrono::steady_clock::time_point> compaction_due(std::chrono::steady_clock::duration idle);
  // The room was dropped from the registry: `retire` gets this document
  // now and after any later commit, whenever its saves are in the log.
  void end(std::function<void(std::shared_ptr<RoomDoc>)> retire);
  // Whether the document is known and holds every stored write up to
  // `version` (Store::page_doc_version).
  bool holds(std::uint64_t version);
  // The document's plain text, when it holds everything the store has.
  std::optional<std::string> plain_text(Store& store);

 private:
  // Takes the log's size as of store version `version`, unless a later one is known.
  void note_log(std::uint64_t version, std::int64_t rows, std::int64_t bytes);
  void retire_if_ended();
  void commit(Store& store, std::vector<PendingSave>& batch);
  // Reads the stored document again (the store changed it under the room)
  // and merges it in, relaying what it adds. False when the room's page
  // no longer takes saves of this epoch.
  bool catch_up(Store& store);
  // Reloads the document from the store; false when it cannot.
  bool reload(Store& store);
  // Applies `stored` and relays what it adds; false when it does not apply.
  bool merge_and_relay(DocBytesView stored);

  const Uuid page_id_;
  const std::string epoch_;
  DocSender events_;
  std::shared_ptr<Notifier> logged_;

  std::mutex queue_mu_;
  std::vector<PendingSave> queue_;
  bool draining_ = false;

  std::mutex mu_;                   // the document and what is known of the store
  std::optional<ycrdt::Doc> doc_;   // none: unknown
  std::uint64_t held_version_ = 0;  // the doc holds every stored state up to this Store::doc_version
  // A fingerprint of the stored state last found in (or written from) the
  // document: absorb() need not decode those bytes again.
  std::optional<std::uint64_t> held_stored_;
  // The page's update log as of this room's last save or compaction.
  std::int64_t log_rows_ = 0;
  std::int64_t log_bytes_ = 0;
  std::uint64_t log_version_ = 0;  // the store version the two above are of
  std::chrono::steady_clock::time_point last_save_{};
  std::atomic<bool> logged_saves_{false};  // log_rows_ > 0, read without the lock

  std::mutex end_mu_;
  std::function<void(std::shared_ptr<RoomDoc>)> retire_;  // set once the room ended
};

// Length and hash of a stored state: equal bytes, equal fingerprint.
std::uint64_t state_fingerprint(DocBytesView state);

}  // namespace brantle::local
