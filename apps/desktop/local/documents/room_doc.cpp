#include "apps/desktop/local/documents/room_doc.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "apps/desktop/local/helpers.h"
#include "brantle-core/store/page_docs.h"
#include "brantle-core/store/store.h"
#include "ycrdt/update.h"

namespace brantle::local {

void SaveTicket::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

void SaveTicket::finish(bool saved) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    saved_ = saved;
    waker = waker_;
  }
  if (waker) waker();
}

std::optional<bool> SaveTicket::outcome() const {
  std::lock_guard lock(mu_);
  return saved_;
}

std::uint64_t state_fingerprint(DocBytesView state) {
  std::string_view bytes(reinterpret_cast<const char*>(state.data()), state.size());
  return std::hash<std::string_view>{}(bytes) ^ (static_cast<std::uint64_t>(state.size()) * 0x9E3779B97F4A7C15ULL);
}

RoomDoc::RoomDoc(const Uuid& page_id, std::string epoch, DocBytesView stored, std::uint64_t held_version,
                 DocSender events, std::shared_ptr<Notifier> logged)
    : page_id_(page_id),
      epoch_(std::move(epoch)),
      events_(std::move(events)),
      logged_(std::move(logged)),
      held_version_(held_version) {
  if (auto doc = load_doc(stored)) {
    doc_ = std::move(*doc);
    held_stored_ = state_fingerprint(stored);
  }
}

bool RoomDoc::submit(PendingSave save) {
  std::lock_guard lock(queue_mu_);
  queue_.push_back(std::move(save));
  if (draining_) return false;
  draining_ = true;
  return true;
}

void RoomDoc::drain(Store& store) {
  for (;;) {
    std::vector<PendingSave> batch;
    {
      std::lock_guard lock(queue_mu_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      batch.swap(queue_);
    }
    try {
      commit(store, batch);
      // The compaction task takes it from here (at once past a bound): the
      // saves never wait for a whole-document encode.
      if (logged_) logged_->notify();
      retire_if_ended();
    } catch (...) {
      // Nothing of this batch is known to be stored; the document may hold
      // part of it, so it is read again from the store next time.
      {
        std::lock_guard lock(mu_);
        doc_.reset();
      }
      for (auto& s : batch) {
        if (s.ticket && !s.ticket->outcome()) s.ticket->finish(false);
      }
    }
  }
}

void RoomDoc::commit(Store& store, std::vector<PendingSave>& batch) {
  std::vector<bool> good(batch.size(), false);
  auto finish_all = [&](bool saved) {
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].ticket->finish(saved && good[i]);
  };

  std::lock_guard lock(mu_);
  if (!doc_ && !reload(store)) return finish_all(false);

  // An update that fails while integrating may leave part of itself in the
  // document: the document is then rebuilt from the store with only the
  // updates that applied.
  bool partial = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto r = apply_doc_update(*doc_, batch[i].update);
    good[i] = r.has_value();
    if (!r && r.error().message == "the update does not apply") partial = true;
  }
  if (partial) {
    if (!reload(store)) return finish_all(false);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (good[i] && !apply_doc_update(*doc_, batch[i].update)) {
        good[i] = false;
        doc_.reset();
        return finish_all(false);
      }
    }
  }
  std::vector<std::span<const std::uint8_t>> saved;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (good[i]) saved.emplace_back(batch[i].update);
  }
  if (saved.empty()) return finish_all(false);

  // What goes to the outbox is the saved updates themselves, merged.
  std::vector<std::uint8_t> merged;
  std::span<const std::uint8_t> outbox_update = saved.front();
  if (saved.size() > 1) {
    auto m = ycrdt::merge_updates(saved);
    if (!m) {
      doc_.reset();
      return finish_all(false);
    }
    merged = std::move(*m);
    outbox_update = merged;
  }

  // The save is the update itself, appended to the page's log; the whole
  // state is written again only when the log is compacted.
  for (int attempt = 0;; ++attempt) {
    auto r = store.append_room_update(page_id_, outbox_update, held_version_);
    if (!r) {
      // The document now holds updates the store refused.
      doc_.reset();
      return finish_all(false);
    }
    if (!r->stale) {
      held_version_ = r->doc_version;
      note_log(r->doc_version, r->log_rows, r->log_bytes);
      last_save_ = std::chrono::steady_clock::now();
      break;
    }
    if (attempt > 8 || !catch_up(store)) {
      doc_.reset();
      return finish_all(false);
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (good[i]) events_.send(DocEvent::make_update(batch[i].update, batch[i].origin));
  }
  finish_all(true);
}

void RoomDoc::note_log(std::uint64_t version, std::int64_t rows, std::int64_t bytes) {
  // Under mu_. A compaction and an append may finish in either order.
  if (version < log_version_) return;
  log_version_ = version;
  log_rows_ = rows;
  log_bytes_ = bytes;
  logged_saves_.store(rows > 0);
}

bool RoomDoc::compact(Store& store) {
  {
    std::lock_guard lock(mu_);
    if (log_rows_ == 0) return true;
  }
  auto r = store.compact_page_log(page_id_);
  std::lock_guard lock(mu_);
  if (!r || (!r->folded && r->log_rows > 0)) {
    // Given up until the next save: the log stays part of the stored
    // document (readers merge it) and start-up or shutdown folds it.
    log_version_ = std::max(log_version_, store.doc_version());
    log_rows_ = 0;
    log_bytes_ = 0;
    logged_saves_.store(false);
    return false;
  }
  note_log(r->doc_version, r->log_rows, r->log_bytes);
  return true;
}

bool RoomDoc::has_log() const { return logged_saves_.load(); }

std::optional<std::chrono::steady_clock::time_point> RoomDoc::compaction_due(std::chrono::steady_clock::duration idle) {
  std::lock_guard lock(mu_);
  if (log_rows_ == 0) return std::nullopt;
  if (log_rows_ >= kCompactLogRows || log_bytes_ >= kCompactLogBytes) return std::chrono::steady_clock::time_point{};
  return last_save_ + idle;
}

void RoomDoc::end(std::function<void(std::shared_ptr<RoomDoc>)> retire) {
  {
    std::lock_guard lock(end_mu_);
    retire_ = std::move(retire);
  }
  retire_if_ended();
}

void RoomDoc::retire_if_ended() {
  // A commit sets the flag before it reads retire_, and end() sets retire_
  // before it reads the flag: logged saves of an ended room are always seen.
  std::function<void(std::shared_ptr<RoomDoc>)> retire;
  {
    std::lock_guard lock(end_mu_);
    retire = retire_;
  }
  if (retire && has_log()) retire(shared_from_this());
}

bool RoomDoc::holds(std::uint64_t version) {
  std::lock_guard lock(mu_);
  return doc_.has_value() && held_version_ >= version;
}

std::optional<std::string> RoomDoc::plain_text(Store& store) {
  std::lock_guard lock(mu_);
  if (!doc_) return std::nullopt;
  auto version = store.page_doc_version(page_id_);
  if (!version || *version > held_version_) return std::nullopt;
  return fragment_plain_text(default_fragment(*doc_));
}

bool RoomDoc::catch_up(Store& store) {
  const std::uint64_t version = store.doc_version();
  // The state before the page: a new epoch is written with both in one
  // transaction, so a page of the room's epoch read after the state means
  // the state is of that epoch too.
  auto stored = store.page_doc_state(page_id_);
  if (!stored || !*stored) return false;
  auto page = store.get_page(page_id_);
  if (!page || !*page || (*page)->trashed || page_epoch(**page) != epoch_) return false;
  if (!merge_and_relay(**stored)) return false;
  held_version_ = std::max(held_version_, version);
  return true;
}

bool RoomDoc::reload(Store& store) {
  const std::uint64_t version = store.doc_version();
  auto stored = store.page_doc_state(page_id_);
  if (!stored || !*stored) return false;
  auto doc = load_doc(**stored);
  if (!doc) return false;
  doc_ = std::move(*doc);
  held_version_ = version;
  held_stored_ = state_fingerprint(**stored);
  return true;
}

bool RoomDoc::merge_and_relay(DocBytesView stored) {
  const std::uint64_t seen = state_fingerprint(stored);
  // Most rooms hold the stored document already (often they wrote it):
  // decoding a large one only to find that out is skipped.
  if (held_stored_ == seen) return true;
  const ycrdt::StateVector before = doc_->state_vector();
  if (auto r = apply_doc_update(*doc_, stored); !r) {
    if (r.error().message == "the update does not apply") doc_.reset();
    return false;
  }
  // Sessions hold what the document held: they lack what the state added.
  // Sent also when no struct is new, as the state may delete some.
  events_.send(DocEvent::make_update(doc_->encode_state_as_update(before), Uuid::nil()));
  held_stored_ = seen;
  return true;
}

std::optional<std::vector<std::uint8_t>> RoomDoc::encode_state() {
  std::lock_guard lock(mu_);
  if (!doc_) return std::nullopt;
  return doc_->encode_state_as_update(ycrdt::StateVector{});
}

std::vector<std::uint8_t> RoomDoc::state_vector() {
  std::lock_guard lock(mu_);
  if (!doc_) return {};
  return doc_->encode_state_vector();
}

void RoomDoc::absorb(DocBytesView stored, std::uint64_t version) {
  std::lock_guard lock(mu_);
  if (held_stored_ == state_fingerprint(stored)) {
    held_version_ = std::max(held_version_, version);
    return;
  }
  if (!doc_) return;  // read again at the next save
  if (!merge_and_relay(stored)) return;
  held_version_ = std::max(held_version_, version);
}

}  // namespace brantle::local
