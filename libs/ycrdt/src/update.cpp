/*
 * Reads and writes the version-1 update format. decode_update turns bytes into client blocks of
 * StructRefs plus a delete set. The Content methods measure, split, join and write item payloads,
 * and write_item, write_ref and BlockWriter encode structs back into client blocks. merge_updates
 * and diff_update combine these to rewrite updates without a store. A thread-local pool of emptied
 * struct buffers is shared: recycle fills it and decode_update draws from it through take_refs.
 */
#include <algorithm>

#include "internal.h"

namespace ycrdt {
namespace detail {

namespace {

// Every decoding error in this file is built here, so all messages share the same prefix.
Error invalid(const char* why) { return Error{std::string("invalid update: ") + why}; }

// Declares var_r and var in the enclosing scope, so each name can be used once per scope. The
// expansion is several statements, so it cannot be the lone body of an if or a loop. On failure it
// returns the error from the enclosing function.
#define TRY_ASSIGN(var, expr)                         \
  auto var##_r = (expr);                              \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// Sub-document options as Yjs writes them back: only gc:false, autoLoad:true
// and meta survive `new Doc({guid, ...opts})` and `ContentDoc`'s constructor.
Any normalize_doc_opts(const Any& in) {
  // The result is always an object, and it is empty when the input is not an object.
  Any out;
  out.kind = Any::Kind::Object;
  if (in.kind != Any::Kind::Object) return out;
  const Any* gc = nullptr;
  const Any* auto_load = nullptr;
  const Any* meta = nullptr;
  // A repeated key leaves the pointer at its last occurrence, so the last value wins.
  for (const auto& [k, v] : in.object) {
    if (k == "gc") gc = &v;
    else if (k == "autoLoad") auto_load = &v;
    else if (k == "meta") meta = &v;
  }
  // gc is kept only when present, defined and falsy, and is always written as false: {gc:0} gives
  // {gc:false}, while {gc:true} gives {}.
  if (gc && gc->kind != Any::Kind::Undefined && !gc->truthy()) out.object.emplace_back("gc", Any::from_bool(false));
  if (auto_load && auto_load->truthy()) out.object.emplace_back("autoLoad", Any::from_bool(true));
  if (meta && meta->kind != Any::Kind::Undefined && meta->kind != Any::Kind::Null) out.object.emplace_back("meta", *meta);
  return out;
}

// ref is the low five bits of the struct's info byte and doubles as the ContentKind. Any value
// without a case fails.
std::expected<Content, Error> read_content(Decoder& d, uint8_t ref) {
  Content c;
  c.kind = ContentKind(ref);
  switch (ref) {
    case 1: {  // Deleted
      TRY_ASSIGN(len, d.read_var_uint());
      c.deleted_len = len;
      break;
    }
    case 2: {  // JSON
      TRY_ASSIGN(len, d.read_var_uint());
      // Each string needs at least one byte, so a count above the bytes left is rejected before
      // the reserve can allocate beyond the input size.
      if (len > d.remaining()) return std::unexpected(invalid("length beyond the data"));
      c.extra = std::make_unique<ContentExtra>();
      c.extra->json.reserve(len);
      for (uint64_t i = 0; i < len; ++i) {
        TRY_ASSIGN(s, d.read_var_string());
        c.extra->json.push_back(std::move(s));
      }
      break;
    }
    case 3: {  // Binary
      TRY_ASSIGN(b, d.read_var_bytes());
      c.extra = std::make_unique<ContentExtra>();
      c.extra->binary.assign(b.begin(), b.end());
      break;
    }
    case 4: {  // String
      TRY_ASSIGN(s, d.read_var_string());
      // Stored as UTF-16 in a shared buffer, so len counts code units: a character outside the BMP
      // counts 2.
      c.str.buf = std::make_shared<std::u16string>(utf8_to_utf16(s));
      c.str.len = c.str.buf->size();
      break;
    }
    case 5: {  // Embed
      TRY_ASSIGN(s, d.read_var_string());
      c.extra = std::make_unique<ContentExtra>();
      c.extra->value = std::move(s);
      break;
    }
    case 6: {  // Format
      TRY_ASSIGN(k, d.read_var_string());
      TRY_ASSIGN(v, d.read_var_string());
      c.extra = std::make_unique<ContentExtra>();
      c.extra->key = std::move(k);
      c.extra->value = std::move(v);
      break;
    }
    case 7: {  // Type
      TRY_ASSIGN(tr, d.read_var_uint());
      // Type refs above kTypeXmlText are rejected. Only XmlElement and XmlHook carry a name, kept
      // in key.
      if (tr > kTypeXmlText) return std::unexpected(invalid("unknown type"));
      c.extra = std::make_unique<ContentExtra>();
      c.extra->type_ref = uint8_t(tr);
      if (tr == kTypeXmlElement || tr == kTypeXmlHook) {
        TRY_ASSIGN(name, d.read_var_string());
        c.extra->key = std::move(name);
      }
      break;
    }
    case 8: {  // Any
      TRY_ASSIGN(len, d.read_var_uint());
      if (len > d.remaining()) return std::unexpected(invalid("length beyond the data"));
      c.extra = std::make_unique<ContentExtra>();
      c.extra->any.reserve(len);
      for (uint64_t i = 0; i < len; ++i) {
        TRY_ASSIGN(v, d.read_any());
        c.extra->any.push_back(std::move(v));
      }
      break;
    }
    case 9: {  // Doc
      TRY_ASSIGN(guid, d.read_var_string());
      TRY_ASSIGN(opts, d.read_any());
      c.extra = std::make_unique<ContentExtra>();
      c.extra->key = std::move(guid);
      // The options are normalized at decode time, so Content::write emits only the kept keys.
      c.extra->opts = normalize_doc_opts(opts);
      break;
    }
    default: return std::unexpected(invalid("unknown content kind"));
  }
  return c;
}

std::expected<ID, Error> read_id(Decoder& d) {
  TRY_ASSIGN(client, d.read_var_uint());
  TRY_ASSIGN(clock, d.read_var_uint());
  return ID{client, clock};
}

}  // namespace

// ------------------------------------------------------------------ Content

uint64_t Content::length() const {
  // Kinds without a counted list (Binary, Embed, Format, Type, Doc) occupy one clock unit each.
  switch (kind) {
    case ContentKind::Deleted: return deleted_len;
    case ContentKind::Json: return extra->json.size();
    case ContentKind::String: return str.len;
    case ContentKind::Any: return extra->any.size();
    default: return 1;
  }
}

// Keeps the first offset units in this content and returns the rest. A string is not copied: the
// right slice shares the buffer. For example, off 0 and len 5 split at 2 give off 0 len 2 and off
// 2 len 3.
Content Content::splice(uint64_t offset) {
  Content right;
  right.kind = kind;
  switch (kind) {
    case ContentKind::Deleted:
      right.deleted_len = deleted_len - offset;
      deleted_len = offset;
      break;
    case ContentKind::String: {
      right.str = StringSlice{str.buf, str.off + offset, str.len - offset};
      str.len = offset;
      // A surrogate pair cut in two cannot be encoded: both halves become
      // U+FFFD. Each half belongs to one slice only, so the shared buffer
      // can be changed in place.
      if (offset > 0) {
        // Only the last unit of the left half is checked. A high surrogate there means the pair
        // straddles the cut.
        char16_t& last = (*str.buf)[str.off + offset - 1];
        if (last >= 0xD800 && last <= 0xDBFF) {
          last = 0xFFFD;
          // The guard skips the write when the right slice is empty, since right.str.off would
          // then index past the slice.
          if (right.str.len > 0) (*str.buf)[right.str.off] = 0xFFFD;
        }
      }
      break;
    }
    case ContentKind::Json:
      right.extra = std::make_unique<ContentExtra>();
      // Elements are moved into the right half, and resize drops the moved-from tail.
      right.extra->json.assign(std::make_move_iterator(extra->json.begin() + offset),
                               std::make_move_iterator(extra->json.end()));
      extra->json.resize(offset);
      break;
    case ContentKind::Any:
      right.extra = std::make_unique<ContentExtra>();
      right.extra->any.assign(std::make_move_iterator(extra->any.begin() + offset),
                              std::make_move_iterator(extra->any.end()));
      extra->any.resize(offset);
      break;
    default:
      // Length-one contents are never split.
      break;
  }
  return right;
}

// Appends right into this content and returns false for differing kinds or for kinds that cannot
// merge. For Json and Any, right's elements are left moved-from.
bool Content::merge_with(Content& right) {
  if (kind != right.kind) return false;
  switch (kind) {
    case ContentKind::Deleted: deleted_len += right.deleted_len; return true;
    case ContentKind::String:
      // This case is two neighbouring slices of one buffer: only the length grows, and nothing is
      // copied.
      if (str.buf == right.str.buf && str.off + str.len == right.str.off) {
        str.len += right.str.len;  // neighbours cut from one buffer
      } else if (str.buf && str.off + str.len == str.buf->size()) {
        str.buf->append(right.str.view());  // no other slice reaches past this one's end
        str.len += right.str.len;
      } else {
        auto joined = std::make_shared<std::u16string>(str.view());
        joined->append(right.str.view());
        str = StringSlice{std::move(joined), 0, str.len + right.str.len};
      }
      return true;
    case ContentKind::Json:
      for (auto& s : right.extra->json) extra->json.push_back(std::move(s));
      return true;
    case ContentKind::Any:
      for (auto& a : right.extra->any) extra->any.push_back(std::move(a));
      return true;
    default: return false;
  }
}

// offset skips the first units of a counted kind. For example, Json with three strings at offset 1
// writes count 2 and then strings 1 and 2. Unit-length kinds ignore offset.
void Content::write(Encoder& e, uint64_t offset) const {
  switch (kind) {
    case ContentKind::Deleted: e.write_var_uint(deleted_len - offset); break;
    case ContentKind::Json:
      e.write_var_uint(extra->json.size() - offset);
      for (size_t i = offset; i < extra->json.size(); ++i) e.write_var_string(extra->json[i]);
      break;
    case ContentKind::Binary: e.write_var_bytes(extra->binary); break;
    case ContentKind::String:
      // substr works on UTF-16 code units, the same units as the clock.
      e.write_var_string_utf16(str.view().substr(offset));
      break;
    case ContentKind::Embed: e.write_var_string(extra->value); break;
    case ContentKind::Format:
      e.write_var_string(extra->key);
      e.write_var_string(extra->value);
      break;
    case ContentKind::Type:
      e.write_var_uint(extra->type_ref);
      if (extra->type_ref == kTypeXmlElement || extra->type_ref == kTypeXmlHook) e.write_var_string(extra->key);
      break;
    case ContentKind::Any:
      e.write_var_uint(extra->any.size() - offset);
      for (size_t i = offset; i < extra->any.size(); ++i) e.write_any(extra->any[i]);
      break;
    case ContentKind::Doc:
      e.write_var_string(extra->key);
      e.write_any(extra->opts);
      break;
  }
}

// ------------------------------------------------------------------ decoding

void sort_and_merge(std::vector<DeleteRange>& r) {
  // Sorts by clock, drops zero-length ranges and fuses overlapping or touching ones. For example,
  // {5,3},{7,4},{11,1} become {5,6} and then {5,7}, because 11 touches the end at 11.
  std::sort(r.begin(), r.end(), [](const DeleteRange& a, const DeleteRange& b) { return a.clock < b.clock; });
  size_t j = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i].len == 0) continue;
    if (j > 0 && r[j - 1].clock + r[j - 1].len >= r[i].clock) {
      // The max stops a range lying wholly inside the previous one from shrinking it.
      r[j - 1].len = std::max(r[j - 1].len, r[i].clock + r[i].len - r[j - 1].clock);
    } else {
      r[j++] = r[i];
    }
  }
  r.resize(j);
}

namespace {

// Struct buffers of earlier decodes on this thread, emptied, kept for their
// capacity. Bounded, so that one huge update leaves no huge buffer behind.
constexpr size_t kSpareBytesMax = size_t(4) << 20;
// Many small updates would otherwise pile up thousands of tiny buffers.
constexpr size_t kSpareListsMax = 32;

// bytes is the summed capacity of lists in bytes, checked against kSpareBytesMax.
struct SpareRefs {
  std::vector<std::vector<StructRef>> lists;
  size_t bytes = 0;
};

SpareRefs& spare_refs() {
  // Being thread-local, the pool needs no lock, and buffers are reused only by decodes on the same
  // thread.
  thread_local SpareRefs spare;
  return spare;
}

// Hands out the largest kept buffer, which is the last one, or an empty vector when none is kept.
std::vector<StructRef> take_refs() {
  SpareRefs& spare = spare_refs();
  if (spare.lists.empty()) return {};
  std::vector<StructRef> refs = std::move(spare.lists.back());
  spare.lists.pop_back();
  // Subtracts exactly what recycle added for this buffer, since capacity is unchanged while it is
  // kept.
  spare.bytes -= refs.capacity() * sizeof(StructRef);
  return refs;
}

}  // namespace

// Consumes the update. Each block's buffer is kept only when it fits the byte budget and the list
// limit, and the update is left with no blocks.
void recycle(DecodedUpdate&& u) {
  SpareRefs& spare = spare_refs();
  for (auto& b : u.blocks) {
    const size_t capacity = b.refs.capacity();
    const size_t bytes = capacity * sizeof(StructRef);
    // Empty buffers are not worth keeping. A buffer that would exceed the byte budget is dropped
    // rather than evicting others.
    if (bytes == 0 || spare.bytes + bytes > kSpareBytesMax) continue;
    if (spare.lists.size() >= kSpareListsMax) {
      // Full: the smallest kept buffer makes room for a larger one only.
      if (spare.lists.front().capacity() >= capacity) continue;
      spare.bytes -= spare.lists.front().capacity() * sizeof(StructRef);
      spare.lists.erase(spare.lists.begin());
    }
    // clear destroys the structs but keeps the capacity, which is all that is reused.
    b.refs.clear();
    spare.bytes += bytes;
    // Kept in order of capacity, the largest last: taken first by the next
    // decode. A few dozen at most, so the insertion stays cheap.
    auto at = std::upper_bound(spare.lists.begin(), spare.lists.end(), capacity,
                               [](size_t c, const std::vector<StructRef>& l) { return c < l.capacity(); });
    spare.lists.insert(at, std::move(b.refs));
  }
  u.blocks.clear();
}

// The layout is a block count, then per block its struct count, client and first clock, then the
// structs, then the delete set. Each struct's clock is its block's first clock plus the lengths
// before it.
std::expected<DecodedUpdate, Error> decode_update(std::span<const uint8_t> bytes) {
  Decoder d(bytes);
  DecodedUpdate out;
  TRY_ASSIGN(num_clients, d.read_var_uint());
  // Each block needs at least one byte, so a larger count cannot be genuine.
  if (num_clients > d.remaining()) return std::unexpected(invalid("count beyond the data"));
  for (uint64_t ci = 0; ci < num_clients; ++ci) {
    TRY_ASSIGN(num_structs, d.read_var_uint());
    TRY_ASSIGN(client, d.read_var_uint());
    TRY_ASSIGN(clock, d.read_var_uint());
    // Every struct takes at least one byte: no allocation beyond the input.
    if (num_structs > d.remaining()) return std::unexpected(invalid("count beyond the data"));
    ClientBlock block;
    block.client = client;
    block.refs = take_refs();
    // Room for the structs announced, within what the bytes left can hold
    // (two bytes a struct at least), so that the buffer is not grown and
    // copied over and over.
    block.refs.reserve(size_t(std::min<uint64_t>(num_structs, d.remaining() / 2 + 1)));
    for (uint64_t si = 0; si < num_structs; ++si) {
      TRY_ASSIGN(info, d.read_u8());
      StructRef r;
      r.id = ID{client, clock};
      // Refs 0 and 10 carry only a length. Every other ref is an item whose content is read by
      // read_content.
      uint8_t ref = info & 0x1f;
      if (ref == 0 || ref == 10) {
        TRY_ASSIGN(len, d.read_var_uint());
        r.kind = ref == 0 ? StructRef::Kind::GC : StructRef::Kind::Skip;
        r.length = len;
      } else {
        r.kind = StructRef::Kind::Item;
        // Bit 0x80 flags an origin and bit 0x40 flags a right origin.
        if (info & 0x80) {
          TRY_ASSIGN(o, read_id(d));
          r.has_origin = true;
          r.origin = o;
        }
        if (info & 0x40) {
          TRY_ASSIGN(o, read_id(d));
          r.has_right_origin = true;
          r.right_origin = o;
        }
        // Parent information is present only when neither origin is. pinfo 1 names a root type,
        // and any other value is followed by a parent ID.
        if (!(info & 0xc0)) {
          TRY_ASSIGN(pinfo, d.read_var_uint());
          if (pinfo == 1) {
            TRY_ASSIGN(name, d.read_var_string());
            r.parent_kind = StructRef::Parent::Name;
            r.names = std::make_unique<StructRef::Names>();
            r.names->parent_name = std::move(name);
          } else {
            TRY_ASSIGN(pid, read_id(d));
            r.parent_kind = StructRef::Parent::Id;
            r.parent_id = pid;
          }
          // Bit 0x20 is read only in this branch, so an item with an origin never carries
          // parent_sub here.
          if (info & 0x20) {
            TRY_ASSIGN(sub, d.read_var_string());
            if (!r.names) r.names = std::make_unique<StructRef::Names>();
            r.names->parent_sub = std::move(sub);
          }
        }
        TRY_ASSIGN(content, read_content(d, ref));
        r.content = std::move(content);
        // An item's clock span is its content length, such as string code units or the element
        // count of Json and Any.
        r.length = r.content.length();
        // References to the same client must point backwards; anything else
        // could never have been written by a Yjs peer.
        if ((r.has_origin && r.origin.client == client && r.origin.clock >= clock) ||
            (r.has_right_origin && r.right_origin.client == client && r.right_origin.clock >= clock) ||
            (r.parent_kind == StructRef::Parent::Id && r.parent_id.client == client && r.parent_id.clock >= clock))
          return std::unexpected(invalid("reference to a later change of the same client"));
      }
      // A zero length would give two structs the same clock, so it is rejected for GC and Skip as
      // well.
      if (r.length == 0) return std::unexpected(invalid("empty struct"));
      // Written this way so the check itself cannot overflow; the clock stays at or below
      // kMaxSafeInteger.
      if (r.length > kMaxSafeInteger - clock) return std::unexpected(invalid("clock overflow"));
      clock += r.length;
      // A run of GC (or Skip) structs is one range; keeping it as one keeps
      // memory proportional to content, not to the struct count.
      if (r.kind != StructRef::Kind::Item && !block.refs.empty() && block.refs.back().kind == r.kind) {
        block.refs.back().length += r.length;
        continue;
      }
      block.refs.push_back(std::move(r));
    }
    out.blocks.push_back(std::move(block));
  }
  // The delete set follows: a client count, then per client a range count and clock and length
  // pairs.
  TRY_ASSIGN(ds_clients, d.read_var_uint());
  if (ds_clients > d.remaining()) return std::unexpected(invalid("count beyond the data"));
  for (uint64_t i = 0; i < ds_clients; ++i) {
    TRY_ASSIGN(client, d.read_var_uint());
    TRY_ASSIGN(n, d.read_var_uint());
    // Each range takes at least two bytes, one per var uint.
    if (n > d.remaining() / 2) return std::unexpected(invalid("count beyond the data"));
    // A client listed twice appends to the same vector. sort_and_merge below fuses the ranges.
    auto& ranges = out.ds[client];
    for (uint64_t k = 0; k < n; ++k) {
      TRY_ASSIGN(clock, d.read_var_uint());
      TRY_ASSIGN(len, d.read_var_uint());
      if (len > kMaxSafeInteger - clock) return std::unexpected(invalid("clock overflow"));
      ranges.push_back(DeleteRange{clock, len});
    }
  }
  // Clients whose ranges were all zero-length end up empty and are erased.
  for (auto it = out.ds.begin(); it != out.ds.end();) {
    sort_and_merge(it->second);
    it = it->second.empty() ? out.ds.erase(it) : std::next(it);
  }
  return out;
}

// ------------------------------------------------------------------ encoding

void write_delete_set(Encoder& e, const DeleteSet& ds) {
  // The count must precede the entries, so non-empty clients are counted in a first pass.
  size_t n = 0;
  for (auto& [c, r] : ds) n += r.empty() ? 0 : 1;
  e.write_var_uint(n);
  // Clients are written in reverse key order, skipping empty range lists to match n.
  for (auto it = ds.rbegin(); it != ds.rend(); ++it) {
    if (it->second.empty()) continue;
    e.write_var_uint(it->first);
    e.write_var_uint(it->second.size());
    for (auto& r : it->second) {
      e.write_var_uint(r.clock);
      e.write_var_uint(r.len);
    }
  }
}

// A nonzero offset writes the item's tail, whose origin becomes the unit just before the cut. For
// example, id (7,10) at offset 3 gets origin (7,12).
void write_item(Encoder& e, ID id, const ID* origin, const ID* right_origin, const std::string* parent_name,
                const ID* parent_id, const std::string* parent_sub, const Content& content, uint64_t offset) {
  ID shifted_origin;
  if (offset > 0) {
    shifted_origin = ID{id.client, id.clock + offset - 1};
    origin = &shifted_origin;
  }
  // This uses the same bit layout decode_update reads: the content kind in the low five bits, then
  // the origin, right-origin and parent_sub flags.
  uint8_t info = uint8_t(uint8_t(content.kind) & 0x1f) | (origin ? 0x80 : 0) | (right_origin ? 0x40 : 0) |
                 (parent_sub ? 0x20 : 0);
  e.write_u8(info);
  if (origin) {
    e.write_var_uint(origin->client);
    e.write_var_uint(origin->clock);
  }
  if (right_origin) {
    e.write_var_uint(right_origin->client);
    e.write_var_uint(right_origin->clock);
  }
  // A parent is written only without origins, mirroring decode. A missing parent_id is written as
  // ID 0,0 after pinfo 0.
  if (!origin && !right_origin) {
    if (parent_name) {
      e.write_var_uint(1);
      e.write_var_string(*parent_name);
    } else {
      e.write_var_uint(0);
      e.write_var_uint(parent_id ? parent_id->client : 0);
      e.write_var_uint(parent_id ? parent_id->clock : 0);
    }
    if (parent_sub) e.write_var_string(*parent_sub);
  }
  content.write(e, offset);
}

// GC and Skip write only the length left after offset.
void write_ref(Encoder& e, const StructRef& r, uint64_t offset) {
  switch (r.kind) {
    case StructRef::Kind::GC:
      e.write_u8(0);
      e.write_var_uint(r.length - offset);
      break;
    case StructRef::Kind::Skip:
      e.write_u8(10);
      e.write_var_uint(r.length - offset);
      break;
    case StructRef::Kind::Item:
      write_item(e, r.id, r.has_origin ? &r.origin : nullptr, r.has_right_origin ? &r.right_origin : nullptr,
                 r.parent_name(),
                 r.parent_kind == StructRef::Parent::Id ? &r.parent_id : nullptr,
                 r.parent_sub(), r.content, offset);
      break;
  }
}

// Continues the open block only for the same client at the clock set by set_next_clock. Anything
// else flushes it and opens a new block starting at clock.
void BlockWriter::begin(uint64_t client, uint64_t clock) {
  if (open_ && (client_ != client || next_clock_ != clock)) flush();
  if (!open_) {
    open_ = true;
    client_ = client;
    clock_ = clock;
    count_ = 0;
  }
}

void BlockWriter::flush() {
  if (!open_) return;
  // The block keeps its own header fields and its encoded bytes. cur_ is reset for the next block.
  blocks_.push_back(Block{count_, client_, clock_, cur_.take()});
  cur_ = Encoder();
  open_ = false;
}

// Writes the block count and then each block's header and bytes. The caller writes the delete set
// after it.
void BlockWriter::finish(Encoder& out) {
  flush();
  out.write_var_uint(blocks_.size());
  for (auto& b : blocks_) {
    out.write_var_uint(b.count);
    out.write_var_uint(b.client);
    out.write_var_uint(b.clock);
    out.write_raw(b.bytes);
  }
  blocks_.clear();
}

}  // namespace detail

using namespace detail;

// ------------------------------------------------------------------ public

std::expected<StateVector, Error> decode_state_vector(std::span<const uint8_t> bytes) {
  StateVector sv;
  // Empty input yields an empty state vector, not an error.
  if (bytes.empty()) return sv;
  Decoder d(bytes);
  auto bad = [](const Error& e) { return std::unexpected(Error{"invalid state vector: " + e.message}); };
  auto n = d.read_var_uint();
  if (!n) return bad(n.error());
  if (*n > d.remaining()) return bad(Error{"count beyond the data"});
  for (uint64_t i = 0; i < *n; ++i) {
    auto client = d.read_var_uint();
    if (!client) return bad(client.error());
    auto clock = d.read_var_uint();
    if (!clock) return bad(clock.error());
    // A client listed twice keeps its last clock.
    sv[*client] = *clock;
  }
  return sv;
}

std::vector<uint8_t> encode_state_vector(const StateVector& sv) {
  Encoder e;
  e.write_var_uint(sv.size());
  // Clients are written in reverse key order.
  for (auto it = sv.rbegin(); it != sv.rend(); ++it) {
    e.write_var_uint(it->first);
    e.write_var_uint(it->second);
  }
  return e.take();
}

// Every input is decoded before anything is written, so one invalid input fails the whole call. A
// single input is returned byte for byte.
std::expected<std::vector<uint8_t>, Error> merge_updates(std::span<const std::span<const uint8_t>> updates) {
  std::vector<DecodedUpdate> decoded;
  decoded.reserve(updates.size());
  for (auto u : updates) {
    auto d = decode_update(u);
    if (!d) return std::unexpected(d.error());
    decoded.push_back(std::move(*d));
  }
  if (updates.size() == 1) return std::vector<uint8_t>(updates[0].begin(), updates[0].end());

  // Structs of every input, grouped by client; Skips carry nothing and go.
  std::map<uint64_t, std::vector<const StructRef*>> by_client;
  DeleteSet ds;
  for (auto& u : decoded) {
    for (auto& b : u.blocks)
      for (auto& r : b.refs)
        if (r.kind != StructRef::Kind::Skip) by_client[b.client].push_back(&r);
    for (auto& [c, ranges] : u.ds) {
      auto& dst = ds[c];
      // Ranges are only concatenated here and are sorted and fused just before writing.
      dst.insert(dst.end(), ranges.begin(), ranges.end());
    }
  }

  BlockWriter w;
  // Pending write: a struct (or a filler Skip) with the part already covered cut off.
  struct Cur {
    const StructRef* ref;  // null: Skip filler
    uint64_t clock, length, offset;
    bool gc;
  };
  auto emit = [&](uint64_t client, const Cur& c) {
    w.begin(client, c.clock);
    if (!c.ref) {
      w.enc().write_u8(10);
      w.enc().write_var_uint(c.length);
    } else if (c.gc) {
      w.enc().write_u8(0);
      w.enc().write_var_uint(c.length);
    } else {
      write_ref(w.enc(), *c.ref, c.offset);
    }
    w.count_one();
    // Recording the end lets the next contiguous emit continue the same block.
    w.set_next_clock(c.clock + c.length);
  };
  // Clients are written in descending order.
  for (auto it = by_client.rbegin(); it != by_client.rend(); ++it) {
    uint64_t client = it->first;
    auto& refs = it->second;
    // The stable sort keeps input order for equal clocks, so at a shared clock the struct from the
    // earlier update is kept and a later one contributes only units beyond it.
    std::stable_sort(refs.begin(), refs.end(),
                     [](const StructRef* a, const StructRef* b) { return a->id.clock < b->id.clock; });
    std::optional<Cur> cur;
    for (const StructRef* r : refs) {
      Cur next{r, r->id.clock, r->length, 0, r->kind == StructRef::Kind::GC};
      if (!cur) { cur = next; continue; }
      uint64_t end = cur->clock + cur->length;
      // A struct lying wholly inside what is already pending adds nothing.
      if (r->id.clock + r->length <= end) continue;  // already covered
      // Fills a gap with a Skip so the block stays contiguous. For example, pending ending at 10
      // and the next struct at 14 give a Skip at 10 of length 4.
      if (r->id.clock > end) {
        emit(client, *cur);
        emit(client, Cur{nullptr, end, r->id.clock - end, 0, false});
        cur = next;
        continue;
      }
      // For an overlap, the covered part is cut off. For example, pending 0 to 10 and a struct at
      // 8 of length 5 give clock 10, length 3 and offset 2.
      uint64_t diff = end - r->id.clock;
      next.clock += diff;
      next.length -= diff;
      next.offset = diff;
      // Adjacent GC ranges merge whatever their offsets, since a GC has no content to cut.
      if (cur->gc && next.gc) {
        cur->length += next.length;  // adjacent GCs merge, as in Yjs
      } else {
        emit(client, *cur);
        cur = next;
      }
    }
    if (cur) emit(client, *cur);
  }
  Encoder out;
  w.finish(out);
  for (auto& [c, r] : ds) sort_and_merge(r);
  write_delete_set(out, ds);
  // The struct buffers go back to the pool only after output is written, because by_client points
  // into them.
  for (auto& u : decoded) recycle(std::move(u));
  return out.take();
}

// Keeps only what the state vector lacks, per client.
std::expected<std::vector<uint8_t>, Error> diff_update(std::span<const uint8_t> update,
                                                       std::span<const uint8_t> state_vector) {
  auto sv = decode_state_vector(state_vector);
  if (!sv) return std::unexpected(sv.error());
  auto u = decode_update(update);
  if (!u) return std::unexpected(u.error());
  BlockWriter w;
  auto emit = [&](const StructRef& r, uint64_t offset) {
    w.begin(r.id.client, r.id.clock + offset);
    write_ref(w.enc(), r, offset);
    w.count_one();
    w.set_next_clock(r.id.clock + r.length);
  };
  for (auto& b : u->blocks) {
    auto it = sv->find(b.client);
    // A client absent from the state vector is treated as known up to clock 0, so all of its
    // structs are sent.
    uint64_t known = it == sv->end() ? 0 : it->second;
    size_t i = 0;
    // Skip what the peer has; the first struct written may be cut.
    while (i < b.refs.size() && (b.refs[i].kind == StructRef::Kind::Skip ||
                                 b.refs[i].id.clock + b.refs[i].length <= known))
      ++i;
    if (i == b.refs.size()) continue;
    const auto& first = b.refs[i];
    // For example, known 12 and a first struct at 10 of length 5 give offset 2, so writing starts
    // at clock 12.
    emit(first, known > first.id.clock ? known - first.id.clock : 0);
    for (++i; i < b.refs.size(); ++i) emit(b.refs[i], 0);
  }
  Encoder out;
  w.finish(out);
  // The delete set is copied whole, without filtering by the state vector.
  write_delete_set(out, u->ds);
  recycle(std::move(*u));
  return out.take();
}

}  // namespace ycrdt
