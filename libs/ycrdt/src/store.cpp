/*
 * Holds a document's structs per client and applies binary updates to them, then writes the state
 * back out as an update. Items come from growing chunks with a free list, each client's items sit
 * in a StructList ordered by clock, and each type links its items into a list or a per-key map.
 * apply decodes an update and lets integrate_structs order the structs by their dependencies and
 * place each one with integrate. It then applies the delete sets and keeps whatever cannot apply
 * yet as pending, retrying once the pending dependencies are met. One Transaction gathers the
 * before-states, deleted ranges and split points, so that cleanup can garbage-collect deleted
 * content and merge neighbours at the end. encode writes the structs past a target state vector
 * and the whole delete set, and merges in anything still pending.
 */
#include "store.h"

#include <algorithm>

namespace ycrdt::detail {

namespace {

// Item chunks start small (most documents a process loads are small) and
// double up to kChunkMax.
constexpr size_t kChunkFirst = 16;
// Chunk sizes run 16, 32, 64 and so on, reaching 4096 after nine chunks and staying there.
constexpr size_t kChunkMax = 4096;
// Index value meaning "no struct covers this clock", as returned by StructList::find.
constexpr size_t npos = size_t(-1);

Error inconsistent(const char* why) { return Error{std::string("update does not apply: ") + why}; }

// Two items count as sharing an origin when neither has one or both name the same ID; the YATA
// walk in integrate relies on this.
bool same_origin(const Item* a, const Item* b) {
  if (a->has_origin() != b->has_origin()) return false;
  return !a->has_origin() || a->origin == b->origin;
}

bool same_right_origin(const Item* a, const Item* b) {
  if (a->has_right_origin() != b->has_right_origin()) return false;
  return !a->has_right_origin() || a->right_origin == b->right_origin;
}

// Empty ranges are dropped; ranges are appended unsorted and cleanup sorts and merges them.
void add_range(DeleteSet& ds, uint64_t client, uint64_t clock, uint64_t len) {
  if (len > 0) ds[client].push_back(DeleteRange{clock, len});
}

}  // namespace

// ------------------------------------------------------------------ memory

Item* Store::alloc() {
  // Released items are reused before any chunk space is taken.
  if (!free_.empty()) {
    Item* it = free_.back();
    free_.pop_back();
    return it;
  }
  // A new chunk is opened when there is none yet or the current one is full; earlier chunks are
  // never reallocated, so Item pointers stay valid for the store's life.
  if (chunks_.empty() || chunk_used_ == chunk_size_) {
    chunk_size_ = chunks_.empty() ? kChunkFirst : std::min(chunk_size_ * 2, kChunkMax);
    chunks_.push_back(std::make_unique<Item[]>(chunk_size_));
    chunk_used_ = 0;
  }
  return &chunks_.back()[chunk_used_++];
}

// Only for structs merged into their left neighbour: nothing points at them.
void Store::release(Item* it) {
  // Items pinned by gc_item are never reset or handed out again.
  if (it->flags & kPinned) return;
  *it = Item();
  free_.push_back(it);
}

// Types are owned by types_, so the returned pointer stays valid while the store lives.
Type* Store::new_type(uint8_t ref, std::string name) {
  types_.push_back(std::make_unique<Type>());
  Type* t = types_.back().get();
  t->ref = ref;
  t->name = std::move(name);
  return t;
}

// Equal keys return the already stored string, so items of one map key share one pointer.
const std::string* Store::intern(const std::string& s) { return &*subs_.insert(s).first; }

// A root created here has kind kTypeUnknown, since a struct naming a root by its name does not
// carry the type's kind.
Type* Store::root(std::string_view name, bool create) {
  auto it = roots_.find(name);
  if (it != roots_.end()) return it->second;
  if (!create) return nullptr;
  Type* t = new_type(kTypeUnknown, {});
  auto [pos, _] = roots_.emplace(std::string(name), t);
  // root_name points at the key held in roots_, which write_struct uses to name the root.
  t->root_name = &pos->first;
  return t;
}

// ------------------------------------------------------------------ lookup

StructList* Store::structs_of(uint64_t client) {
  auto it = clients_.find(client);
  return it == clients_.end() ? nullptr : &it->second;
}

// The next clock expected from a client, that is the last struct's clock plus its length, or 0 for
// an unknown client; a last struct at clock 10 with length 5 gives 15.
uint64_t Store::state(uint64_t client) const {
  auto it = clients_.find(client);
  if (it == clients_.end() || it->second.empty()) return 0;
  const Item* last = it->second.back();
  return last->id.clock + last->length;
}

// Clients with no structs are left out of the vector.
StateVector Store::state_vector() const {
  StateVector sv;
  for (auto& [client, v] : clients_)
    if (!v.empty()) sv[client] = v.back()->id.clock + v.back()->length;
  return sv;
}

// ------------------------------------------------------------------ StructList

std::pair<size_t, size_t> StructList::locate(size_t i) const {
  // Fast path: the block found by the last lookup is tried first.
  if (hint_ < blocks_.size() && starts_[hint_] <= i && i < starts_[hint_] + blocks_[hint_].size())
    return {hint_, i - starts_[hint_]};
  // upper_bound gives the first block starting after i, and the one before it holds i; with starts
  // {0, 5, 12} and i = 7 this is block 1 at offset 2.
  size_t b = size_t(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin()) - 1;
  hint_ = b;
  return {b, i - starts_[b]};
}

// Recomputes the start index of every block from `block` on, after a size change before them.
void StructList::restart_from(size_t block) {
  size_t start = block == 0 ? 0 : starts_[block - 1] + blocks_[block - 1].size();
  for (size_t b = block; b < blocks_.size(); ++b) {
    starts_[b] = start;
    start += blocks_[b].size();
  }
}

void StructList::push_back(Item* it) {
  if (blocks_.empty() || blocks_.back().size() >= kBlock) {
    // A block grows from small: most clients of a document hold one struct
    // (one editing session), and a full-size block each would cost kilobytes.
    blocks_.emplace_back();
    // starts_ records the overall index of the new block's first entry.
    starts_.push_back(size_);
  }
  blocks_.back().push_back(Entry{it->id.clock, it});
  ++size_;
}

void StructList::insert(size_t pos, Item* it) {
  // Positions at or past the end append, which also covers an empty list.
  if (pos >= size_) {
    push_back(it);
    return;
  }
  auto [b, o] = locate(pos);
  auto& block = blocks_[b];
  // Entry keeps a copy of the clock so that find can binary-search without dereferencing items.
  block.insert(block.begin() + ptrdiff_t(o), Entry{it->id.clock, it});
  ++size_;
  // A block that grows past twice kBlock is split: the first kBlock entries stay and the rest
  // become a new block after it.
  if (block.size() > 2 * kBlock) {
    std::vector<Entry> upper(block.begin() + ptrdiff_t(kBlock), block.end());
    block.resize(kBlock);
    blocks_.insert(blocks_.begin() + ptrdiff_t(b) + 1, std::move(upper));
    // The 0 is a placeholder that restart_from overwrites.
    starts_.insert(starts_.begin() + ptrdiff_t(b) + 1, 0);
  }
  // Every later block now starts one entry further on.
  restart_from(b + 1);
}

void StructList::erase(size_t first, size_t last) {
  while (first < last) {
    auto [b, o] = locate(first);
    auto& block = blocks_[b];
    // Each round removes at most the rest of one block; `last` shrinks with it because the later
    // indices shift down.
    size_t n = std::min(last - first, block.size() - o);
    block.erase(block.begin() + ptrdiff_t(o), block.begin() + ptrdiff_t(o + n));
    size_ -= n;
    last -= n;
    // Empty blocks are removed so that locate never lands on one.
    if (block.empty()) {
      blocks_.erase(blocks_.begin() + ptrdiff_t(b));
      starts_.erase(starts_.begin() + ptrdiff_t(b));
    }
    if (b < blocks_.size()) restart_from(b);
    // Block indices have shifted, so the cached hint is dropped.
    hint_ = 0;
  }
}

size_t StructList::find(uint64_t clock) const {
  if (size_ == 0) return npos;
  // Appends at the end are the common case.
  const Item* last = back();
  // A clock at or after the last struct's start is either inside that struct or past the client's
  // state; with the last struct at clock 20 and length 3, clock 22 gives size_ - 1 and clock 23
  // gives npos.
  if (last->id.clock <= clock) return clock < last->id.clock + last->length ? size_ - 1 : npos;
  // the last block whose first struct starts at or before `clock`; lookups
  // tend to stay near the previous one, so try that block first
  size_t lo = 0, hi = blocks_.size();
  // The hinted block fits when its first clock is at or before `clock` and the next block, if any,
  // starts after it.
  if (find_hint_ < blocks_.size() && blocks_[find_hint_].front().clock <= clock &&
      (find_hint_ + 1 == blocks_.size() || clock < blocks_[find_hint_ + 1].front().clock)) {
    lo = find_hint_;
  } else {
    // Binary search for the last block whose first clock is at or before `clock`; if even block 0
    // starts later, lo stays 0 and the upper_bound below yields npos.
    while (hi - lo > 1) {
      size_t mid = lo + (hi - lo) / 2;
      if (blocks_[mid].front().clock <= clock) lo = mid;
      else hi = mid;
    }
    find_hint_ = lo;
  }
  const auto& block = blocks_[lo];
  // The first entry starting after `clock`; the one before it is the only struct that can contain
  // `clock`.
  auto it = std::upper_bound(block.begin(), block.end(), clock,
                             [](uint64_t c, const Entry& e) { return c < e.clock; });
  if (it == block.begin()) return npos;
  --it;
  const Item* s = it->item;
  // A candidate that ends before `clock` means no struct covers it.
  if (clock >= s->id.clock + s->length) return npos;
  return starts_[lo] + size_t(it - block.begin());
}

// Null when the client is unknown or the clock is not covered.
Item* Store::find(ID id) {
  auto* v = structs_of(id.client);
  if (!v) return nullptr;
  size_t i = find_index(*v, id.clock);
  return i == npos ? nullptr : (*v)[i];
}

// Cuts v[index] at `diff`; the right part continues the left, so its origin is the left part's
// last clock. An item at clock 10 with length 5 and diff 2 becomes 10..11 plus a new item at 12
// with length 3 and origin (client, 11).
Item* Store::split(Transaction& tr, StructList& v, size_t index, uint64_t diff) {
  Item* left = v[index];
  Item* r = alloc();
  r->id = ID{left->id.client, left->id.clock + diff};
  r->left = left;
  r->origin = ID{left->id.client, left->id.clock + diff - 1};
  r->right = left->right;
  r->right_origin = left->right_origin;
  // The right part always has an origin and keeps the left's right origin and deleted flag.
  r->flags = uint8_t(kHasOrigin | (left->flags & (kHasRightOrigin | kDeleted)));
  r->parent = left->parent;
  r->parent_sub = left->parent_sub;
  r->content = left->content.splice(diff);
  r->length = left->length - diff;
  left->right = r;
  if (r->right) r->right->left = r;
  // Recorded so that cleanup can join the halves again if nothing keeps them apart.
  tr.merge_structs.push_back(r->id);
  // When the left part was a map key's current value, the right part now holds that place.
  if (r->parent_sub && !r->right && r->parent) r->parent->map[*r->parent_sub] = r;
  left->length = diff;
  // Keeps the client's list sorted by clock.
  v.insert(index + 1, r);
  return r;
}

// Makes a struct end exactly at id.clock and returns it; GC structs are not split. A struct at 10
// with length 5 and id.clock 12 is split with diff 3, so it covers 10..12.
Item* Store::clean_end(Transaction& tr, ID id) {
  auto* v = structs_of(id.client);
  if (!v) return nullptr;
  size_t i = find_index(*v, id.clock);
  if (i == npos) return nullptr;
  Item* s = (*v)[i];
  if (id.clock != s->id.clock + s->length - 1 && !s->gc()) split(tr, *v, i, id.clock - s->id.clock + 1);
  return s;
}

// Makes a struct start exactly at id.clock and returns it; a struct at 10 with length 5 and
// id.clock 12 is split with diff 2, returning the part at 12.
Item* Store::clean_start(Transaction& tr, ID id) {
  auto* v = structs_of(id.client);
  if (!v) return nullptr;
  size_t i = find_index(*v, id.clock);
  if (i == npos) return nullptr;
  Item* s = (*v)[i];
  if (s->id.clock < id.clock && !s->gc()) return split(tr, *v, i, id.clock - s->id.clock);
  return s;
}

// Accepts a struct only when it starts exactly at the client's state; anything else is a clock gap
// and returns false.
bool Store::add_struct(Transaction& tr, Item* it) {
  auto& v = clients_[it->id.client];
  uint64_t st = v.empty() ? 0 : v.back()->id.clock + v.back()->length;
  if (st != it->id.clock) return false;
  // emplace keeps an existing entry, so `before` holds the client's state from the first struct
  // added in this transaction.
  tr.before.emplace(it->id.client, st);
  v.push_back(it);
  return true;
}

// ------------------------------------------------------------------ delete and gc

// Deleting a type deletes everything in it; done with a work list because
// nesting depth comes from the input.
void Store::delete_item(Transaction& tr, Item* first) {
  std::vector<Item*> work{first};
  while (!work.empty()) {
    Item* it = work.back();
    work.pop_back();
    // Items already deleted are skipped, so each item is handled once even when reached twice.
    if (it->deleted()) continue;
    it->flags |= kDeleted;
    // These ranges drive garbage collection and merging in cleanup.
    add_range(tr.ds, it->id.client, it->id.clock, it->length);
    if (it->content.kind != ContentKind::Type || !it->content.type) continue;
    Type* t = it->content.type;
    auto visit = [&](Item* c) {
      if (!c->deleted()) {
        work.push_back(c);
      } else {
        // A child deleted earlier is noted only when it predates this transaction, that is, lies
        // below the client's before-state.
        auto b = tr.before.find(c->id.client);
        uint64_t before = b == tr.before.end() ? state(c->id.client) : b->second;
        // Collected later; remember it so it can merge with its neighbours.
        if (c->id.clock < before) tr.merge_structs.push_back(c->id);
      }
    };
    for (Item* c = t->start; c; c = c->right) visit(c);
    // For each map key only the item the map points at is visited.
    for (auto& [k, c] : t->map) visit(c);
  }
}

// Replaces the content of a deleted item by its length; everything inside a
// collected type becomes GC ranges.
void Store::gc_item(Item* it) {
  // Work list of types whose contents are collected, seeded with the item's own type.
  std::vector<Type*> work;
  if (it->content.kind == ContentKind::Type && it->content.type) work.push_back(it->content.type);
  auto collect = [&](Item* c) {
    // Only deleted items not yet collected are turned into GC structs; live ones are left as they
    // are.
    if (c->gc() || !c->deleted()) return;
    if (c->content.kind == ContentKind::Type && c->content.type) work.push_back(c->content.type);
    // Pinned so that release never resets or reuses them.
    c->flags |= kGc | kPinned;
    c->content = Content();
  };
  while (!work.empty()) {
    Type* t = work.back();
    work.pop_back();
    for (Item* c = t->start; c; c = c->right) collect(c);
    // The type's list and map are cleared so that nothing reaches the collected items through it.
    t->start = nullptr;
    for (auto& [k, v] : t->map)
      for (Item* c = v; c; c = c->left) collect(c);
    t->map.clear();
  }
  // The item itself stays a non-GC item but keeps only its length, as Deleted content.
  Content deleted;
  deleted.kind = ContentKind::Deleted;
  deleted.deleted_len = it->length;
  it->content = std::move(deleted);
}

bool Store::merge_pair(Item* left, Item* right) {
  // Callers pass a GC left only with a GC right, so the right's length is simply added.
  if (left->gc()) {
    left->length += right->length;
    return true;
  }
  // A non-GC right joins its left only when it continues it in every way: its origin is the left's
  // last ID, it is the left's list neighbour and the next clock, it has the same right origin and
  // deleted state, and its content merges.
  if (right->has_origin() && right->origin == left->last_id() && left->right == right &&
      same_right_origin(left, right) && left->id.client == right->id.client &&
      left->id.clock + left->length == right->id.clock && left->deleted() == right->deleted() &&
      left->content.kind == right->content.kind && left->content.merge_with(right->content)) {
    // Unlinks the right item from its parent's list.
    left->right = right->right;
    if (left->right) left->right->left = left;
    left->length += right->length;
    return true;
  }
  return false;
}

// Merges v[pos] into its left neighbours for as long as they merge and returns how many were
// absorbed; with pos 5 merging into 4 and then 3, it returns 2 and removes entries 4 and 5,
// leaving v[3].
size_t Store::merge_with_lefts(StructList& v, size_t pos) {
  size_t i = pos;
  Item* right = v[pos];
  for (; i > 0; --i) {
    Item* left = v[i - 1];
    if (left->deleted() != right->deleted() || left->gc() != right->gc()) break;
    if (!merge_pair(left, right)) break;
    // A map key pointing at the absorbed item now points at the item that holds its content.
    if (!right->gc() && right->parent_sub && right->parent) {
      auto m = right->parent->map.find(*right->parent_sub);
      if (m != right->parent->map.end() && m->second == right) m->second = left;
    }
    release(right);
    right = left;
  }
  size_t merged = pos - i;
  // Removes the absorbed entries, which run from pos + 1 - merged to pos.
  if (merged) v.erase(pos + 1 - merged, pos + 1);
  return merged;
}

// ------------------------------------------------------------------ integration

std::optional<uint64_t> Store::missing_of(const StructRef& r) const {
  // GC and Skip structs depend on nothing; references into the struct's own client are checked by
  // the caller against its local state.
  if (r.kind != StructRef::Kind::Item) return std::nullopt;
  if (r.has_origin && r.origin.client != r.id.client && r.origin.clock >= state(r.origin.client))
    return r.origin.client;
  if (r.has_right_origin && r.right_origin.client != r.id.client && r.right_origin.clock >= state(r.right_origin.client))
    return r.right_origin.client;
  if (r.parent_kind == StructRef::Parent::Id && r.parent_id.client != r.id.client &&
      r.parent_id.clock >= state(r.parent_id.client))
    return r.parent_id.client;
  return std::nullopt;
}

// `offset` is how many leading clocks of the struct the store already has; only the rest is
// integrated.
std::expected<void, Error> Store::integrate(Transaction& tr, StructRef& r, uint64_t offset) {
  Item* it = alloc();
  it->id = r.id;
  it->length = r.length;
  // Stores the struct as a GC range, trimmed by `offset`; a GC at clock 8 with length 4 and offset
  // 2 is stored at 10 with length 2.
  auto as_gc = [&]() -> std::expected<void, Error> {
    it->flags = kGc | kDeleted;
    it->content = Content();
    it->left = it->right = nullptr;
    it->parent = nullptr;
    it->parent_sub = nullptr;
    if (offset > 0 && it->id.clock == r.id.clock) {
      it->id.clock += offset;
      it->length -= offset;
    }
    if (!add_struct(tr, it)) return std::unexpected(inconsistent("clock gap"));
    return {};
  };
  if (r.kind == StructRef::Kind::GC) return as_gc();

  Item* left = nullptr;
  Item* right = nullptr;
  if (r.has_origin) {
    // Splitting at the origin makes it end a struct, so the new item can sit right after it.
    left = clean_end(tr, r.origin);
    if (!left) return std::unexpected(inconsistent("origin not found"));
    it->origin = left->last_id();
    it->flags |= kHasOrigin;
  }
  if (r.has_right_origin) {
    right = clean_start(tr, r.right_origin);
    if (!right) return std::unexpected(inconsistent("right origin not found"));
    it->right_origin = right->id;
    it->flags |= kHasRightOrigin;
  }
  Type* parent = nullptr;
  const std::string* sub = nullptr;
  bool collected = false;
  // A neighbour already collected means the item cannot be placed, so it becomes a GC range.
  if ((left && left->gc()) || (right && right->gc())) {
    collected = true;
  } else if (r.parent_kind == StructRef::Parent::None) {
    // With no parent on the wire, the parent and key come from a neighbour; with neither, parent
    // stays null and the item becomes GC.
    Item* from = left ? left : right;
    if (from) {
      parent = from->parent;
      sub = from->parent_sub;
    }
  } else {
    if (r.parent_kind == StructRef::Parent::Id) {
      Item* p = find(r.parent_id);
      if (!p) return std::unexpected(inconsistent("parent not found"));
      // A parent that was collected (or is no type) makes this a GC range, as in Yjs.
      if (!p->gc() && p->content.kind == ContentKind::Type) parent = p->content.type;
    } else {
      // A root named by the struct is created on first use.
      parent = root(*r.parent_name(), true);
    }
    if (r.parent_sub()) sub = intern(*r.parent_sub());
  }

  // Only the unknown tail is integrated, with its origin set to the clock just before it. An item
  // at clock 5 with length 4 and a local state of 7 gives offset 2, covering clocks 7..8 with
  // origin (client, 6).
  if (offset > 0) {
    it->id.clock += offset;
    it->length -= offset;
    left = clean_end(tr, ID{it->id.client, it->id.clock - 1});
    if (!left) return std::unexpected(inconsistent("left neighbour not found"));
    it->origin = left->last_id();
    it->flags |= kHasOrigin;
    if (left->gc()) collected = true;
    // The content is taken only when the item will be placed; otherwise it is dropped below.
    if (!collected && parent) it->content = r.content.splice(offset);
  } else if (!collected && parent) {
    it->content = std::move(r.content);
  }
  // No parent, or a collected neighbour, turns the item into a GC range.
  if (collected || !parent) {
    it->flags = kGc | kDeleted;
    it->content = Content();
    if (!add_struct(tr, it)) return std::unexpected(inconsistent("clock gap"));
    return {};
  }
  it->parent = parent;
  it->parent_sub = sub;
  // Type content gets a new Type owned by the store, linked back to this item.
  if (it->content.kind == ContentKind::Type) {
    Type* t = new_type(it->content.extra->type_ref, it->content.extra->key);
    t->item = it;
    it->content.type = t;
  }

  // YATA: find the place among concurrent inserts between origin and right origin.
  if ((!left && (!right || right->left != nullptr)) || (left && left->right != right)) {
    Item* l = left;
    Item* o;
    if (l) {
      // The walk starts right after the origin, otherwise at the key's first item, found by
      // walking left from the map's current value, or at the list start.
      o = l->right;
    } else if (sub) {
      auto m = parent->map.find(*sub);
      o = m == parent->map.end() ? nullptr : m->second;
      while (o && o->left) o = o->left;
    } else {
      o = parent->start;
    }
    // Yjs keeps two sets here: the items seen so far in this walk, and those
    // seen since `l` last moved. The walk visits a run of the list in order,
    // so each item seen is marked with its place in the walk instead: seen
    // means marked, seen since `l` moved means marked after `cleared`. The
    // marks are taken off again below from a list kept across walks: no
    // allocation per integrated struct, and no second walk of the list.
    walked_.clear();
    // `visited` numbers the items in walk order; `cleared` is the number at which `l` last moved.
    uint32_t visited = 0, cleared = 0;
    while (o && o != right) {
      o->walk_mark = ++visited;
      walked_.push_back(o);
      if (same_origin(it, o)) {
        // Concurrent inserts at the same origin are ordered by client: a lower client goes first,
        // and a higher one with the same right origin ends the walk.
        if (o->id.client < it->id.client) {
          l = o;
          cleared = visited;
        } else if (same_right_origin(it, o)) {
          break;
        }
      } else if (o->has_origin()) {
        const Item* oo = find(o->origin);
        if (oo && oo->walk_mark != 0) {
          // An item whose origin was seen before `l` last moved belongs before the new item, so
          // `l` moves past it.
          if (oo->walk_mark <= cleared) {
            l = o;
            cleared = visited;
          }
        } else {
          // An origin outside the walked run ends the walk.
          break;
        }
      } else {
        break;
      }
      o = o->right;
    }
    // Marks are cleared so the next walk starts with every mark at 0.
    for (Item* m : walked_) m->walk_mark = 0;
    left = l;
  }
  it->left = left;
  if (left) {
    it->right = left->right;
    left->right = it;
  } else {
    Item* rr;
    // With no left, the item goes before the key's first item or becomes the list's new start.
    if (sub) {
      auto m = parent->map.find(*sub);
      rr = m == parent->map.end() ? nullptr : m->second;
      while (rr && rr->left) rr = rr->left;
    } else {
      rr = parent->start;
      parent->start = it;
    }
    it->right = rr;
  }
  if (it->right) {
    it->right->left = it;
  } else if (sub) {
    parent->map[*sub] = it;
    if (it->left) delete_item(tr, it->left);
  }
  if (!add_struct(tr, it)) return std::unexpected(inconsistent("clock gap"));
  // Items inserted into a deleted type, or not last in their key, are deleted at once.
  if ((parent->item && parent->item->deleted()) || (sub && it->right)) delete_item(tr, it);
  return {};
}

// Integrates every struct whose dependencies are present, following Yjs's
// stack-based order; the rest comes back as a pending update.
std::expected<std::optional<PendingStructs>, Error> Store::integrate_structs(Transaction& tr, DecodedUpdate& u) {
  // One cursor per client block; an inactive cursor integrates nothing more.
  struct Cursor {
    uint64_t client;
    std::vector<StructRef>* refs;
    size_t i = 0;
    bool active = true;
  };
  // A client sent twice in one update: the last block counts, as in Yjs.
  std::map<uint64_t, std::vector<StructRef>*> by_client;
  // A later block of the same client replaces the earlier one.
  for (auto& b : u.blocks) by_client[b.client] = &b.refs;
  std::vector<Cursor> cursors;
  std::unordered_map<uint64_t, size_t> slot;
  for (auto& [c, refs] : by_client) {
    slot[c] = cursors.size();
    cursors.push_back(Cursor{c, refs});
  }
  // by_client is sorted by client, so the cursors run in ascending client order and popping from
  // the back takes the highest client first.
  std::vector<size_t> order;  // highest client last: taken first
  for (size_t i = 0; i < cursors.size(); ++i) order.push_back(i);
  // Drops exhausted or inactive cursors from the back and returns the next usable one.
  auto next_target = [&]() -> Cursor* {
    while (!order.empty()) {
      Cursor& c = cursors[order.back()];
      if (c.active && c.i < c.refs->size()) return &c;
      order.pop_back();
    }
    return nullptr;
  };
  Cursor* cur = next_target();
  if (!cur) return std::optional<PendingStructs>();

  // Structs waiting for a dependency, as (cursor slot, index) pairs.
  std::vector<std::pair<size_t, size_t>> stack;
  std::map<uint64_t, size_t> rest;  // cursor slot -> first index kept back
  PendingStructs pending;
  auto update_missing = [&](uint64_t client, uint64_t clock) {
    auto [it, inserted] = pending.missing.emplace(client, clock);
    if (!inserted && it->second > clock) it->second = clock;
  };
  // Gives up on everything stacked: each client keeps back its earliest stacked index onward, and
  // its cursor is stopped so no later struct of it leaves a clock gap.
  auto stack_to_rest = [&]() {
    for (auto [ci, ri] : stack) {
      Cursor& c = cursors[ci];
      auto [it, inserted] = rest.emplace(ci, ri);
      if (!inserted && it->second > ri) it->second = ri;
      c.active = false;
    }
    stack.clear();
  };
  // Local state per client, updated after each integration so no repeated lookups are needed.
  std::unordered_map<uint64_t, uint64_t> state_cache;
  size_t hc = size_t(cur - cursors.data());
  size_t hi = cur->i++;
  while (true) {
    StructRef& head = (*cursors[hc].refs)[hi];
    if (head.kind != StructRef::Kind::Skip) {
      uint64_t client = head.id.client;
      auto sc = state_cache.find(client);
      uint64_t local = sc != state_cache.end() ? sc->second : state(client);
      if (sc == state_cache.end()) state_cache.emplace(client, local);
      // A gap within the struct's own client: the last missing clock is head.clock - 1.
      if (local < head.id.clock) {
        stack.emplace_back(hc, hi);
        update_missing(client, head.id.clock - 1);
        stack_to_rest();
      } else if (auto missing = missing_of(head)) {
        stack.emplace_back(hc, hi);
        auto s = slot.find(*missing);
        Cursor* mc = s == slot.end() ? nullptr : &cursors[s->second];
        // The needed client has no usable structs in this update, so the store's current state for
        // it is recorded as missing.
        if (!mc || !mc->active || mc->i >= mc->refs->size()) {
          update_missing(*missing, state(*missing));
          stack_to_rest();
        } else {
          hc = s->second;
          hi = mc->i++;
          continue;
        }
      } else {
        // Leading clocks already present are skipped; with local 10 and a head at 6 with length 3,
        // offset 4 is not below 3 and the struct is skipped.
        uint64_t offset = local - head.id.clock;
        if (offset < head.length) {
          uint64_t end = head.id.clock + head.length;
          auto ok = integrate(tr, head, offset);
          if (!ok) return std::unexpected(ok.error());
          state_cache[client] = end;
        }
      }
    }
    // A stacked struct is resumed first, then the same cursor, then the next cursor.
    if (!stack.empty()) {
      std::tie(hc, hi) = stack.back();
      stack.pop_back();
    } else if (cur && cur->active && cur->i < cur->refs->size()) {
      hc = size_t(cur - cursors.data());
      hi = cur->i++;
    } else {
      cur = next_target();
      if (!cur) break;
      hc = size_t(cur - cursors.data());
      hi = cur->i++;
    }
  }
  // The kept-back structs are written as an update: block count, then per client in descending
  // order the struct count, the client, the first clock and the structs, then 0 for an empty
  // delete set.
  if (rest.empty()) return std::optional<PendingStructs>();
  Encoder e;
  e.write_var_uint(rest.size());
  std::vector<std::pair<uint64_t, size_t>> clients;
  for (auto& [ci, first] : rest) clients.emplace_back(cursors[ci].client, ci);
  std::sort(clients.begin(), clients.end(), [](auto& a, auto& b) { return a.first > b.first; });
  for (auto& [client, ci] : clients) {
    auto& refs = *cursors[ci].refs;
    size_t first = rest[ci];
    e.write_var_uint(refs.size() - first);
    e.write_var_uint(client);
    e.write_var_uint(refs[first].id.clock);
    for (size_t k = first; k < refs.size(); ++k) write_ref(e, refs[k], 0);
  }
  e.write_var_uint(0);
  pending.update = e.take();
  return std::optional<PendingStructs>(std::move(pending));
}

// Deletes the given ranges and returns the parts beyond each client's state; with state 10, a
// range at 8 with length 5 deletes 8..9 and returns 10..12.
DeleteSet Store::apply_delete_set(Transaction& tr, const DeleteSet& ds) {
  DeleteSet unapplied;
  for (auto& [client, ranges] : ds) {
    auto* v = structs_of(client);
    uint64_t st = state(client);
    for (auto& r : ranges) {
      uint64_t end = r.clock + r.len;
      if (r.clock >= st || !v) {
        add_range(unapplied, client, r.clock, r.len);
        continue;
      }
      if (st < end) add_range(unapplied, client, st, end - st);
      size_t index = find_index(*v, r.clock);
      // A clock covered by no struct is skipped.
      if (index == npos) continue;
      Item* s = (*v)[index];
      // A split makes the deletion start exactly at the range's clock.
      if (!s->deleted() && s->id.clock < r.clock) {
        split(tr, *v, index, r.clock - s->id.clock);
        ++index;
      }
      while (index < v->size()) {
        s = (*v)[index++];
        if (s->id.clock >= end) break;
        if (!s->deleted()) {
          // A split makes the deletion end exactly at the range's end, and only the front part is
          // deleted.
          if (end < s->id.clock + s->length) split(tr, *v, index - 1, end - s->id.clock);
          delete_item(tr, s);
        }
      }
    }
  }
  return unapplied;
}

void Store::cleanup(Transaction& tr) {
  // Ranges are sorted and merged so that each struct is found once per range.
  for (auto& [c, r] : tr.ds) sort_and_merge(r);
  // Garbage collection with Yjs's default options.
  for (auto& [client, ranges] : tr.ds) {
    auto* v = structs_of(client);
    if (!v) continue;
    // Every deleted struct in the transaction's ranges is collected, each range taken from last to
    // first.
    for (size_t di = ranges.size(); di-- > 0;) {
      auto& r = ranges[di];
      uint64_t end = r.clock + r.len;
      size_t si = find_index(*v, r.clock);
      if (si == npos) continue;
      for (; si < v->size() && (*v)[si]->id.clock < end; ++si) {
        Item* s = (*v)[si];
        if (!s->gc() && s->deleted()) gc_item(s);
      }
    }
  }
  for (auto& [client, ranges] : tr.ds) {
    auto* v = structs_of(client);
    if (!v) continue;
    for (size_t di = ranges.size(); di-- > 0;) {
      auto& r = ranges[di];
      // Merges backwards from the struct after the range's last one down to the range start; each
      // step moves back one plus the number merged, since those entries are gone.
      size_t last = find_index(*v, r.clock + r.len - 1);
      if (last == npos) continue;
      int64_t si = int64_t(std::min(v->size() - 1, last + 1));
      while (si > 0 && (*v)[size_t(si)]->id.clock >= r.clock) si -= 1 + int64_t(merge_with_lefts(*v, size_t(si)));
    }
  }
  for (auto& [client, before] : tr.before) {
    auto* v = structs_of(client);
    if (!v || v->empty()) continue;
    size_t first = find_index(*v, before);
    if (first == npos) continue;
    // Index 0 has no left neighbour to merge into.
    first = std::max<size_t>(first, 1);
    // Structs added in this transaction, from the end back to the before-state, are merged into
    // their lefts.
    for (int64_t i = int64_t(v->size()) - 1; i >= int64_t(first);) i -= 1 + int64_t(merge_with_lefts(*v, size_t(i)));
  }
  // Split points are revisited in reverse: first the right half merges back, and when it merged
  // past this entry too, the left is already joined.
  for (size_t k = tr.merge_structs.size(); k-- > 0;) {
    ID id = tr.merge_structs[k];
    auto* v = structs_of(id.client);
    if (!v) continue;
    size_t pos = find_index(*v, id.clock);
    if (pos == npos) continue;
    if (pos + 1 < v->size() && merge_with_lefts(*v, pos + 1) > 1) continue;
    if (pos > 0) merge_with_lefts(*v, pos);
  }
}

// Each round integrates structs, folds leftovers into pending_, then applies the current and
// pending delete sets; a round repeats while a pending dependency has since arrived.
std::expected<void, Error> Store::apply(std::span<const uint8_t> bytes) {
  auto decoded = decode_update(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  DecodedUpdate cur = std::move(*decoded);
  Transaction tr;
  std::expected<void, Error> result;
  while (true) {
    auto rest = integrate_structs(tr, cur);
    if (!rest) {
      result = std::unexpected(rest.error());
      break;
    }
    bool retry = false;
    if (pending_) {
      // Retry when any recorded missing clock is now below the client's state.
      for (auto& [client, clock] : pending_->missing)
        if (clock < state(client)) { retry = true; break; }
      if (*rest) {
        for (auto& [client, clock] : (*rest)->missing) {
          // The earliest missing clock per client is kept, and the two pending updates are merged.
          auto [it, inserted] = pending_->missing.emplace(client, clock);
          if (!inserted && it->second > clock) it->second = clock;
        }
        std::span<const uint8_t> parts[] = {pending_->update, (*rest)->update};
        auto merged = merge_updates(parts);
        if (!merged) { result = std::unexpected(merged.error()); break; }
        pending_->update = std::move(*merged);
      }
    } else if (*rest) {
      pending_ = std::move(**rest);
    }
    DeleteSet ds_rest = apply_delete_set(tr, cur.ds);
    // Earlier pending deletes are tried again, and whatever still does not apply joins the new
    // leftovers.
    if (!pending_ds_.empty()) {
      DeleteSet old = std::move(pending_ds_);
      pending_ds_.clear();
      DeleteSet rest2 = apply_delete_set(tr, old);
      for (auto& [c, r] : rest2) {
        auto& dst = ds_rest[c];
        dst.insert(dst.end(), r.begin(), r.end());
      }
    }
    for (auto& [c, r] : ds_rest) sort_and_merge(r);
    pending_ds_ = std::move(ds_rest);
    if (!retry) break;
    // The pending update becomes the next input and pending_ is reset, so the next round rebuilds
    // it from what remains.
    auto again = decode_update(pending_->update);
    pending_.reset();
    if (!again) { result = std::unexpected(again.error()); break; }
    recycle(std::move(cur));
    cur = std::move(*again);
  }
  // Cleanup runs once for the whole transaction, also after an error.
  cleanup(tr);
  recycle(std::move(cur));
  return result;
}

// ------------------------------------------------------------------ encoding

void Store::write_struct(Encoder& e, const Item* s, uint64_t offset) const {
  // A GC struct is written as info byte 0 and its length from `offset` on.
  if (s->gc()) {
    e.write_u8(0);
    e.write_var_uint(s->length - offset);
    return;
  }
  const std::string* name = nullptr;
  const ID* pid = nullptr;
  // Nested types name their parent by its item's ID, roots by their name.
  if (s->parent) {
    if (s->parent->item) pid = &s->parent->item->id;
    else name = s->parent->root_name;
  }
  write_item(e, s->id, s->has_origin() ? &s->origin : nullptr, s->has_right_origin() ? &s->right_origin : nullptr, name,
             pid, s->parent_sub, s->content, offset);
}

// sm maps each client to the clock to write from: 0 when the target lacks the client, the target's
// clock when the store is ahead; clients the target already has fully are left out.
void Store::write_state(Encoder& e, const StateVector& target) const {
  std::map<uint64_t, uint64_t> sm;
  for (auto& [client, v] : clients_) {
    if (v.empty()) continue;
    auto t = target.find(client);
    uint64_t st = v.back()->id.clock + v.back()->length;
    if (t == target.end()) sm[client] = 0;
    else if (st > t->second) sm[client] = t->second;
  }
  e.write_var_uint(sm.size());
  // Clients are written in descending order.
  for (auto it = sm.rbegin(); it != sm.rend(); ++it) {
    const auto& v = clients_.at(it->first);
    // The start clock is at least the client's first struct's clock.
    uint64_t clock = std::max(it->second, v.front()->id.clock);
    size_t start = find_index(v, clock);
    e.write_var_uint(v.size() - start);
    e.write_var_uint(it->first);
    e.write_var_uint(clock);
    // The first struct is written from the point inside it; a struct at 10 with length 5 and a
    // target clock of 12 gives offset 2.
    write_struct(e, v[start], clock - v[start]->id.clock);
    for (size_t i = start + 1; i < v.size(); ++i) write_struct(e, v[i], 0);
  }
  // The delete set covers the whole store, not only the written part; runs of adjacent deleted
  // structs become one range each.
  DeleteSet ds;
  for (auto& [client, v] : clients_) {
    std::vector<DeleteRange> ranges;
    for (size_t i = 0; i < v.size(); ++i) {
      if (!v[i]->deleted()) continue;
      uint64_t clock = v[i]->id.clock, len = v[i]->length;
      while (i + 1 < v.size() && v[i + 1]->deleted()) len += v[++i]->length;
      ranges.push_back(DeleteRange{clock, len});
    }
    if (!ranges.empty()) ds[client] = std::move(ranges);
  }
  write_delete_set(e, ds);
}

std::vector<uint8_t> Store::encode(const StateVector& target) const {
  Encoder e;
  write_state(e, target);
  // Without pending structs or deletes, the state alone is the encoding.
  if (!has_pending()) return e.take();
  // Structs and deletes still waiting for dependencies are part of the state.
  std::vector<std::vector<uint8_t>> parts;
  parts.push_back(e.take());
  if (!pending_ds_.empty()) {
    Encoder d;
    // Pending deletes become an update with zero struct blocks.
    d.write_var_uint(0);
    write_delete_set(d, pending_ds_);
    parts.push_back(d.take());
  }
  if (pending_) {
    // Pending structs are reduced to those past the target before merging.
    auto diff = diff_update(pending_->update, encode_state_vector(target));
    if (diff) parts.push_back(std::move(*diff));
  }
  std::vector<std::span<const uint8_t>> spans(parts.begin(), parts.end());
  auto merged = merge_updates(spans);
  // If the merge fails, only the store's own state is returned.
  return merged ? std::move(*merged) : std::move(parts[0]);
}

}  // namespace ycrdt::detail
