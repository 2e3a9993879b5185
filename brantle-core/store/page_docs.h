#pragma once
// Page documents: each page's body is a Yjs document, stored in
// page_docs.state as one update (encoding version 1) that holds the whole
// document, with its plain-text extract in page_docs.text. Every operation
// here decodes its bytes into a fresh document and drops it at the end.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brantle {

// No single incoming update may be larger than this (16 MiB). Stored states
// are exempt: merged updates may grow a document past it, and it must stay
// loadable.
inline constexpr std::size_t kMaxDocUpdateBytes = 16777216;

// The stored state of a new empty document: no structs, no deletions.
std::vector<std::uint8_t> empty_doc_state();

}  // namespace brantle
