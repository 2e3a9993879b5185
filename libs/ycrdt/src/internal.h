#pragma once
// Internal representation of decoded updates and of the document's structs.
// Not part of the public API.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ycrdt/any.h"
#include "ycrdt/encoding.h"
#include "ycrdt/update.h"

namespace ycrdt::detail {

struct ID {
  uint64_t client = 0;
  uint64_t clock = 0;
  friend bool operator==(const ID&, const ID&) = default;
};

// Content kinds as numbered on the wire (low five bits of an item's info byte).
enum class ContentKind : uint8_t {
  Deleted = 1, Json = 2, Binary = 3, String = 4, Embed = 5, Format = 6, Type = 7, Any = 8, Doc = 9
};

// Type references as numbered on the wire.
enum : uint8_t {
  kTypeArray = 0, kTypeMap = 1, kTypeText = 2, kTypeXmlElement = 3,
  kTypeXmlFragment = 4, kTypeXmlHook = 5, kTypeXmlText = 6, kTypeUnknown = 255
};

struct Type;

// Payload of the content kinds that are rare or large; kept out of line so that
// the common string and deleted items stay small.
struct ContentExtra {
  std::vector<std::string> json;  // Json: each entry as its JSON text ("undefined" kept as is)
  std::vector<Any> any;           // Any
  std::vector<uint8_t> binary;    // Binary
  std::string key;                // Format key, Type node name / hook name, Doc guid
  std::string value;              // Format and Embed JSON text
  Any opts;                       // Doc options (as Yjs re-encodes them)
  uint8_t type_ref = 0;           // Type
};

// String content: a slice of a shared UTF-16 buffer, so that cutting a long
// string many times (as deletes and inserts in its middle do) copies nothing.
// Slices of one buffer never overlap.
struct StringSlice {
  std::shared_ptr<std::u16string> buf;
  size_t off = 0;
  size_t len = 0;
  std::u16string_view view() const {
    return buf ? std::u16string_view(*buf).substr(off, len) : std::u16string_view();
  }
};

struct Content {
  ContentKind kind = ContentKind::Deleted;
  uint64_t deleted_len = 0;  // Deleted
  StringSlice str;           // String, as JavaScript UTF-16
  std::unique_ptr<ContentExtra> extra;
  Type* type = nullptr;      // Type, once integrated into a document

  uint64_t length() const;
  bool countable() const { return kind != ContentKind::Deleted && kind != ContentKind::Format; }
  // Cuts this content at `offset` and returns the right part (Yjs `splice`).
  Content splice(uint64_t offset);
  // Appends `right` when both are of a mergeable kind; false otherwise.
  bool merge_with(Content& right);
  void write(Encoder& e, uint64_t offset) const;
};

// A struct as read from an update, not yet part of a document.
struct StructRef {
  enum class Kind : uint8_t { GC, Skip, Item };
  enum class Parent : uint8_t { None, Name, Id };
  // The one-byte fields together: a whole update's structs are held at once.
  Kind kind = Kind::GC;
  bool has_origin = false, has_right_origin = false;
  Parent parent_kind = Parent::None;
  ID id;
  uint64_t length = 0;
  ID origin, right_origin;
  ID parent_id;
  // Root name and map key, out of line: most structs have neither.
  struct Names {
    std::string parent_name;
    std::optional<std::string> parent_sub;
  };
  std::unique_ptr<Names> names;
  Content content;

  const std::string* parent_name() const { return names && parent_kind == Parent::Name ? &names->parent_name : nullptr; }
  const std::string* parent_sub() const { return names && names->parent_sub ? &*names->parent_sub : nullptr; }
};

struct ClientBlock {
  uint64_t client = 0;
  std::vector<StructRef> refs;
};

struct DeleteRange {
  uint64_t clock;
  uint64_t len;
};
// client -> ranges (kept sorted and merged where noted)
using DeleteSet = std::map<uint64_t, std::vector<DeleteRange>>;

struct DecodedUpdate {
  std::vector<ClientBlock> blocks;  // in wire order
  DeleteSet ds;                     // per client, sorted and merged
};

std::expected<DecodedUpdate, Error> decode_update(std::span<const uint8_t> update);
// Hands a decoded update's struct buffers back for the next decode on this
// thread (up to a bound), so that loading document after document does not
// allocate and fault in a large buffer each time.
void recycle(DecodedUpdate&& u);

void sort_and_merge(std::vector<DeleteRange>& ranges);
void write_delete_set(Encoder& e, const DeleteSet& ds);

// Writes one item struct. `origin` / `right_origin` may be null; parent info is
// written only when both are null (as Yjs does).
void write_item(Encoder& e, ID id, const ID* origin, const ID* right_origin,
                const std::string* parent_name, const ID* parent_id,
                const std::string* parent_sub, const Content& content, uint64_t offset);
void write_ref(Encoder& e, const StructRef& r, uint64_t offset);

// Collects struct blocks (one per run of one client) and writes them with their
// count, as Yjs's lazy struct writer does.
class BlockWriter {
 public:
  // Writes a struct that starts at `clock` (after applying any offset).
  void begin(uint64_t client, uint64_t clock);
  Encoder& enc() { return cur_; }
  void count_one() { ++count_; }
  bool open() const { return open_; }
  uint64_t client() const { return client_; }
  uint64_t next_clock() const { return next_clock_; }
  void set_next_clock(uint64_t c) { next_clock_ = c; }
  void finish(Encoder& out);

 private:
  void flush();
  struct Block { uint64_t count, client, clock; std::vector<uint8_t> bytes; };
  std::vector<Block> blocks_;
  Encoder cur_;
  bool open_ = false;
  uint64_t client_ = 0, clock_ = 0, count_ = 0, next_clock_ = 0;
};

}  // namespace ycrdt::detail
