/*
 * Converts between Uuid and its text and JSON forms. parse_id reports bad text as an error, while
 * json_id just gives none. is_canonical_id checks the exact shape character by character instead
 * of parsing.
 */
#include "brantle-core/store/ids.h"

namespace brantle {

CoreResult<Uuid> parse_id(std::string_view text) {
  auto u = Uuid::parse(text);
  if (!u) return fail(CoreError::invalid_input("invalid ID " + std::string(text)));
  return *u;
}

std::string id_text(const Uuid& id) { return id.to_string(); }

Json id_json(const Uuid& id) { return Json(id.to_string()); }

std::optional<Uuid> json_id(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return Uuid::parse(value.get_ref<const std::string&>());
}

// Worked example: "0123abcd-..." passes only with hyphens at 8, 13, 18 and 23 and lower-case hex
// elsewhere, so an upper-case "A" fails.
bool is_canonical_id(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace brantle
