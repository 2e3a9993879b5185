#pragma once
// Identifier helpers shared by the store and the local API.

#include <optional>
#include <string>
#include <string_view>

#include "brantle-core/common/core_error.h"
#include "brantle-core/common/json.h"
#include "brantle-core/common/uuid.h"

namespace brantle {

// The UUID a text spells, or invalid input "invalid ID <text>".
CoreResult<Uuid> parse_id(std::string_view text);
// 36-character lower-case hyphenated text.
std::string id_text(const Uuid& id);
// Whether the text is a UUID as id_text writes it: hyphenated lower-case hex.
bool is_canonical_id(std::string_view text);
// A JSON string holding id_text.
Json id_json(const Uuid& id);
// The UUID of a JSON string value, else none.
std::optional<Uuid> json_id(const Json& value);

}  // namespace brantle
