#pragma once
// Unicode text operations on UTF-8 text (blank checks, search answers).
// White space is every character with the Unicode White_Space property and
// lower case is the locale-independent full mapping, both from ICU, so that
// a query typed in any script behaves the same on every machine.

#include <string>
#include <string_view>

namespace brantle {

// Whether the code point has the White_Space property.
bool is_white_space(char32_t c);
// Whether the code point is alphanumeric: the Alphabetic property, or the
// general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);
// `text` without white space at either end. An invalid UTF-8 sequence is
// not white space; so a text is blank exactly when this returns it empty.
std::string_view trim_white_space(std::string_view text);
// The words of `text` (split at white space) joined with one space each.
std::string collapse_white_space(std::string_view text);
// The full lower-case mapping of `text` (the root locale: no Turkish or
// Lithuanian rules), which may change its length in bytes.
std::string lower_case(std::string_view text);
// How many bytes lower_case adds to one character's UTF-8 form (negative
// when it shrinks). In the root locale only the final sigma depends on its
// neighbours, and both its forms have one length, so a text grows by the
// sum over its characters.
int lower_case_growth(char32_t c);

}  // namespace brantle
