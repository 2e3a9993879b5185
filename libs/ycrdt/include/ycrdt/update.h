#pragma once
// Operations on encoded updates and state vectors that need no document.
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "ycrdt/error.h"

namespace ycrdt {

// client id -> number of that client's changes held (its next clock).
using StateVector = std::map<uint64_t, uint64_t>;

// Decodes state-vector bytes (version 1). Empty bytes stand for the empty vector.
std::expected<StateVector, Error> decode_state_vector(std::span<const uint8_t> bytes);

// Encodes a state vector (version 1), clients in descending order as Yjs does.
std::vector<uint8_t> encode_state_vector(const StateVector& sv);

// Merges updates into one without a document (Yjs `mergeUpdates`). Every input
// is validated; a single input is returned unchanged, as Yjs does.
std::expected<std::vector<uint8_t>, Error> merge_updates(std::span<const std::span<const uint8_t>> updates);

// The part of `update` that a peer holding `state_vector` lacks (Yjs `diffUpdate`).
// The delete set is always carried whole.
std::expected<std::vector<uint8_t>, Error> diff_update(std::span<const uint8_t> update,
                                                       std::span<const uint8_t> state_vector);

}  // namespace ycrdt
