#pragma once
// The document's struct store and the items of its shared types.
#include <unordered_map>
#include <unordered_set>

#include "internal.h"

namespace ycrdt::detail {

struct Item;

// A shared type. Lives as long as its document, even after garbage
// collection, so that no item can be left pointing at a freed parent.
struct Type {
  uint8_t ref = kTypeUnknown;
  std::string name;                       // XmlElement node name, XmlHook name
  const std::string* root_name = nullptr; // set for root types
  Item* item = nullptr;                   // the item holding this type; null for roots
  Item* start = nullptr;                  // first item of the sequence
  std::unordered_map<std::string, Item*> map;  // key -> current (rightmost) item
};

enum : uint8_t {
  kDeleted = 1,
  kGc = 2,              // a GC struct: content gone, only the clock range is kept
  kHasOrigin = 4,
  kHasRightOrigin = 8,
  kPinned = 16,         // a collected item that may still be linked: never reused
};

// One struct of the store: an Item, or a GC range when kGc is set.
struct Item {
  ID id;
  uint64_t length = 0;
  Item* left = nullptr;
  Item* right = nullptr;
  ID origin, right_origin;
  Type* parent = nullptr;
  const std::string* parent_sub = nullptr;
  uint8_t flags = 0;
  // Position of this item in the conflict walk under way (1 = first visited),
  // 0 outside it: the walk's two sets without a set (see Store::integrate).
  // Sits in what was padding after `flags`.
  uint32_t walk_mark = 0;
  Content content;

  bool deleted() const { return flags & kDeleted; }
  bool gc() const { return flags & kGc; }
  bool has_origin() const { return flags & kHasOrigin; }
  bool has_right_origin() const { return flags & kHasRightOrigin; }
  ID last_id() const { return ID{id.client, id.clock + length - 1}; }
};

// The structs of one client in clock order. Kept in blocks so that a split
// in the middle moves one block rather than the whole list: updates full of
// splits would otherwise take quadratic time. Each entry holds its struct's
// first clock (which never changes while the struct is listed), so a lookup
// searches contiguous clocks instead of following a pointer per step.
class StructList {
 public:
  static constexpr size_t kBlock = 1024;
  static constexpr size_t npos = size_t(-1);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Item* operator[](size_t i) const {
    auto [b, o] = locate(i);
    return blocks_[b][o].item;
  }
  Item* front() const { return blocks_.front().front().item; }
  Item* back() const { return blocks_.back().back().item; }
  void push_back(Item* it);
  void insert(size_t pos, Item* it);
  void erase(size_t first, size_t last);
  // Index of the struct holding `clock`, or npos.
  size_t find(uint64_t clock) const;

 private:
  struct Entry {
    uint64_t clock;
    Item* item;
  };
  std::pair<size_t, size_t> locate(size_t i) const;
  void restart_from(size_t block);
  std::vector<std::vector<Entry>> blocks_;
  std::vector<size_t> starts_;  // global index of each block's first struct
  size_t size_ = 0;
  mutable size_t hint_ = 0;
  mutable size_t find_hint_ = 0;
};

struct Transaction {
  DeleteSet ds;                                   // deleted in this transaction (unsorted)
  std::unordered_map<uint64_t, uint64_t> before;  // state of each client before its first new struct
  std::vector<ID> merge_structs;                  // split points worth re-merging
};

struct PendingStructs {
  std::map<uint64_t, uint64_t> missing;  // client -> lowest clock waited for
  std::vector<uint8_t> update;           // the structs, as a version-1 update
};

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::expected<void, Error> apply(std::span<const uint8_t> update);
  void write_state(Encoder& e, const StateVector& target) const;
  std::vector<uint8_t> encode(const StateVector& target) const;
  StateVector state_vector() const;
  uint64_t state(uint64_t client) const;
  Type* root(std::string_view name, bool create);
  Type* find_root(std::string_view name) const {
    auto it = roots_.find(name);
    return it == roots_.end() ? nullptr : it->second;
  }
  bool has_pending() const { return pending_.has_value() || !pending_ds_.empty(); }

 private:
  Item* alloc();
  void release(Item* it);
  Type* new_type(uint8_t ref, std::string name);
  const std::string* intern(const std::string& s);

  StructList* structs_of(uint64_t client);
  static size_t find_index(const StructList& v, uint64_t clock) { return v.find(clock); }
  Item* find(ID id);
  Item* split(Transaction& tr, StructList& v, size_t index, uint64_t diff);
  Item* clean_end(Transaction& tr, ID id);
  Item* clean_start(Transaction& tr, ID id);
  bool add_struct(Transaction& tr, Item* it);
  void delete_item(Transaction& tr, Item* it);
  void gc_item(Item* it);
  size_t merge_with_lefts(StructList& v, size_t pos);
  bool merge_pair(Item* left, Item* right);

  std::optional<uint64_t> missing_of(const StructRef& r) const;
  std::expected<void, Error> integrate(Transaction& tr, StructRef& r, uint64_t offset);
  std::expected<std::optional<PendingStructs>, Error> integrate_structs(Transaction& tr, DecodedUpdate& u);
  DeleteSet apply_delete_set(Transaction& tr, const DeleteSet& ds);
  void cleanup(Transaction& tr);
  void write_struct(Encoder& e, const Item* s, uint64_t offset) const;

  std::vector<std::unique_ptr<Item[]>> chunks_;
  size_t chunk_used_ = 0;
  size_t chunk_size_ = 0;
  std::vector<Item*> free_;
  std::vector<std::unique_ptr<Type>> types_;
  std::map<std::string, Type*, std::less<>> roots_;
  std::unordered_set<std::string> subs_;
  std::unordered_map<uint64_t, StructList> clients_;
  std::optional<PendingStructs> pending_;
  DeleteSet pending_ds_;
  std::vector<Item*> walked_;  // the conflict walk's visited items (kept for its capacity)
};

}  // namespace ycrdt::detail
