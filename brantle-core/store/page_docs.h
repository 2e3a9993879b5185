#pragma once
// Page documents: each page's body is a Yjs document, stored in
// page_docs.state as one update (encoding version 1) that holds the whole
// document, with its plain-text extract in page_docs.text. Every operation
// here decodes its bytes into a fresh document and drops it at the end.
// Errors are the page-document kind with one of the texts "the update exceeds
// 16 MB", "invalid update", "the update does not apply", "invalid state vector".

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "brantle-core/common/core_error.h"
#include "ycrdt/doc.h"

namespace brantle {

using DocBytes = std::span<const std::uint8_t>;

// No single incoming update may be larger than this (16 MiB). Stored states
// are exempt: merged updates may grow a document past it, and it must stay
// loadable, savable and searchable.
inline constexpr std::size_t kMaxDocUpdateBytes = 16777216;
// Nodes deeper than this below the root fragment's children add no text.
inline constexpr int kMaxPlainTextDepth = 64;

// Applies one incoming update (at most kMaxDocUpdateBytes) to the document.
// A failed apply may leave part of the update applied, as the library does.
CoreResult<void> apply_doc_update(ycrdt::Doc& doc, DocBytes update);
// A document from stored-state bytes (empty: the empty document), with its
// root fragment "default" created before anything is applied. No size limit.
CoreResult<ycrdt::Doc> load_doc(DocBytes state);
// The root XML fragment "default", created when missing.
ycrdt::XmlFragmentRef default_fragment(ycrdt::Doc& doc);

// The stored state after applying `update` to `state`.
CoreResult<std::vector<std::uint8_t>> merge_doc_update(DocBytes state, DocBytes update);
// The encoded state vector of a stored state.
CoreResult<std::vector<std::uint8_t>> doc_state_vector(DocBytes state);
// What a peer holding `state_vector` (empty: nothing) lacks of a stored state.
CoreResult<std::vector<std::uint8_t>> doc_update_since(DocBytes state, DocBytes state_vector);
// The plain-text extract of a stored state (see fragment_plain_text).
CoreResult<std::string> doc_plain_text(DocBytes state);
// The extract of a loaded document's fragment: one piece per text node and
// per element (its own direct text first, then its nested elements' pieces),
// blank pieces dropped, the rest untrimmed and joined by line feeds.
std::string fragment_plain_text(ycrdt::XmlFragmentRef fragment);

// The stored state of a new empty document: no structs, no deletions.
std::vector<std::uint8_t> empty_doc_state();

}  // namespace brantle
