/*
 * Implements Doc and XmlNodeRef on top of detail::Store. Each Doc method forwards to the Store it
 * owns and decodes or encodes state vectors at that boundary. XmlNodeRef reads a detail::Type
 * directly: it walks the item list from start through right links, or the key map, and skips items
 * marked deleted, so views see only live content. Of the methods here, only the non-const
 * apply_update and get_xml_fragment change the document.
 */
#include "ycrdt/doc.h"

#include <algorithm>

#include "store.h"

namespace ycrdt {

using namespace detail;

// ------------------------------------------------------------------ XmlNodeRef

TypeKind XmlNodeRef::kind() const { return type_ ? TypeKind(type_->ref) : TypeKind::Unknown; }

std::string XmlNodeRef::node_name() const {
  return type_ && type_->ref == kTypeXmlElement ? type_->name : std::string();
}

std::vector<XmlNodeRef> XmlNodeRef::children() const {
  std::vector<XmlNodeRef> out;
  // Types embedded in a text are part of its content, not children.
  if (!type_ || type_->ref == kTypeText || type_->ref == kTypeXmlText) return out;
  for (const Item* c = type_->start; c; c = c->right)
    if (!c->deleted() && c->content.kind == ContentKind::Type && c->content.type) out.emplace_back(c->content.type);
  return out;
}

std::vector<std::pair<std::string, Any>> XmlNodeRef::attributes() const {
  std::vector<std::pair<std::string, Any>> out;
  if (!type_) return out;
  for (const auto& [key, item] : type_->map) {
    if (item->deleted()) continue;
    const Content& c = item->content;
    switch (c.kind) {
      case ContentKind::Any:
        // The last value held by an Any item is used as the attribute's value. An item with no
        // values yields no attribute.
        if (!c.extra->any.empty()) out.emplace_back(key, c.extra->any.back());
        break;
      case ContentKind::String: out.emplace_back(key, Any::from_string(utf16_to_utf8(c.str.view()))); break;
      case ContentKind::Json:
        if (!c.extra->json.empty()) out.emplace_back(key, Any::from_string(c.extra->json.back()));
        break;
      default: break;
    }
  }
  // Sorted by key, so callers get the same order whatever the map's iteration order; keys b, a
  // come back as a, b.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return out;
}

std::string XmlNodeRef::text_utf8() const {
  if (!type_) return {};
  std::u16string text;
  for (const Item* c = type_->start; c; c = c->right)
    if (!c->deleted() && c->content.kind == ContentKind::String) text += c->content.str.view();
  // The pieces are joined as UTF-16 and converted once. A surrogate pair split across two string
  // items therefore still becomes one code point instead of two U+FFFD.
  return utf16_to_utf8(text);
}

// ------------------------------------------------------------------ Doc

Doc::Doc() : store_(std::make_unique<Store>()) {}
Doc::~Doc() = default;
Doc::Doc(Doc&&) noexcept = default;
Doc& Doc::operator=(Doc&&) noexcept = default;

std::expected<void, Error> Doc::apply_update(std::span<const uint8_t> update) { return store_->apply(update); }

std::expected<std::vector<uint8_t>, Error> Doc::encode_state_as_update(std::span<const uint8_t> state_vector) const {
  auto sv = decode_state_vector(state_vector);
  // Failing to decode the state vector is the only failure. Empty bytes decode to the empty
  // vector, which encodes the whole document.
  if (!sv) return std::unexpected(sv.error());
  return store_->encode(*sv);
}

std::vector<uint8_t> Doc::encode_state_as_update(const StateVector& sv) const { return store_->encode(sv); }

StateVector Doc::state_vector() const { return store_->state_vector(); }

std::vector<uint8_t> Doc::encode_state_vector() const { return ycrdt::encode_state_vector(store_->state_vector()); }

XmlFragmentRef Doc::get_xml_fragment(std::string_view name) {
  Type* t = store_->root(name, true);
  // A root that is new, or known only as Unknown, is fixed as an XML fragment. A root that already
  // has another kind keeps it, and the view reports that kind.
  if (t->ref == kTypeUnknown) t->ref = kTypeXmlFragment;
  return XmlFragmentRef(t);
}

XmlNodeRef Doc::root(std::string_view name) const { return XmlNodeRef(store_->find_root(name)); }

bool Doc::has_pending() const { return store_->has_pending(); }

}  // namespace ycrdt
