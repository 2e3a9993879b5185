#pragma once
// A Yjs document: the struct store, integration of remote updates (YATA, as in
// yjs 13.6), garbage collection, encoding, and read-only views of its XML tree.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ycrdt/any.h"
#include "ycrdt/error.h"
#include "ycrdt/update.h"

namespace ycrdt {

namespace detail {
struct Type;
class Store;
}  // namespace detail

// What a shared type is. Roots are `Unknown` until asked for by kind.
enum class TypeKind : uint8_t {
  Array = 0, Map = 1, Text = 2, XmlElement = 3, XmlFragment = 4, XmlHook = 5, XmlText = 6, Unknown = 255
};

// Read-only view of a shared type inside a Doc. Valid as long as the Doc
// lives (types are never freed before their document, also when deleted and
// collected: a view of a deleted type just reads as empty). A
// default-constructed view is empty.
class XmlNodeRef {
 public:
  XmlNodeRef() = default;
  explicit XmlNodeRef(const detail::Type* t) : type_(t) {}

  bool valid() const { return type_ != nullptr; }
  TypeKind kind() const;
  bool is_element() const { return kind() == TypeKind::XmlElement; }
  bool is_text() const { return kind() == TypeKind::XmlText || kind() == TypeKind::Text; }
  bool is_fragment() const { return kind() == TypeKind::XmlFragment; }
  // The element's node name (e.g. "paragraph"); empty for other kinds.
  std::string node_name() const;
  // Child types in document order, deleted ones skipped. Empty for text
  // nodes: types embedded in a text are content, not children.
  std::vector<XmlNodeRef> children() const;
  // Attributes (map entries) that are not deleted, as key and value. Values
  // that are shared types are left out; JSON-encoded legacy values come as
  // their JSON text in a string.
  std::vector<std::pair<std::string, Any>> attributes() const;
  // Text of a text node as UTF-8: the string runs that are not deleted, in
  // order; formats and embeds contribute nothing. A cut surrogate is U+FFFD.
  std::string text_utf8() const;

 private:
  const detail::Type* type_ = nullptr;
};
using XmlFragmentRef = XmlNodeRef;

// A document with garbage collection on (Yjs's default options). Not
// thread-safe. A moved-from Doc may only be destroyed or assigned to.
class Doc {
 public:
  Doc();
  ~Doc();
  Doc(Doc&&) noexcept;
  Doc& operator=(Doc&&) noexcept;
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  // Applies a version-1 update. Structs and deletes whose dependencies are
  // missing are kept pending and retried when later updates bring them.
  // An undecodable update changes nothing. An error while integrating (only
  // possible with inconsistent input) may leave a partly applied document.
  std::expected<void, Error> apply_update(std::span<const uint8_t> update);

  // The update a peer holding `state_vector` lacks (version 1), including
  // pending structs and deletes. Empty bytes stand for the empty state vector
  // (the whole document). Fails only when the state vector does not decode.
  std::expected<std::vector<uint8_t>, Error> encode_state_as_update(std::span<const uint8_t> state_vector = {}) const;
  std::vector<uint8_t> encode_state_as_update(const StateVector& sv) const;

  // The document's state vector (integrated structs only), and its encoding.
  StateVector state_vector() const;
  std::vector<uint8_t> encode_state_vector() const;

  // The root XML fragment of that name, created when missing.
  XmlFragmentRef get_xml_fragment(std::string_view name);
  // Any root type of that name, or an empty view when there is none.
  XmlNodeRef root(std::string_view name) const;

  // True while structs or deletes wait for missing dependencies.
  bool has_pending() const;

 private:
  std::unique_ptr<detail::Store> store_;
};

}  // namespace ycrdt
