#include "brantle-core/common/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

namespace brantle {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// One case map per thread: opening one per call would cost more than the
// mapping of a short query.
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    // "" is the root locale; a null locale would pick up the process's
    // default, and with it Turkish dotless i for some users.
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", 0, &err));
    if (U_FAILURE(err)) m.reset();
    return m;
  }();
  return map.get();
}

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_alphanumeric(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto mask = U_GET_GC_MASK(cp);
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

std::string_view trim_white_space(std::string_view text) {
  // ICU walks 32-bit offsets; no editor makes a text of 2 GiB.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text;
  const auto* p = bytes(text);
  std::int32_t begin = 0;
  std::int32_t end = static_cast<std::int32_t>(text.size());
  while (begin < end) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(p, next, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = bytes(text);
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  bool in_word = false;
  while (i < n) {
    std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      in_word = false;
      continue;
    }
    if (!in_word && !out.empty()) out.push_back(' ');
    in_word = true;
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

std::string lower_case(std::string_view text) {
  UCaseMap* map = root_case_map();
  if (!map || text.empty()) return std::string(text);
  // Lower-casing rarely grows a text; one retry covers the cases that do.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    std::int32_t len = ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                                            static_cast<std::int32_t>(text.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len), '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::string(text);
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  return std::string(text);
}

namespace {

int growth_from_icu(UChar32 cp) {
  // The dotted capital I is the one character whose full lower case (i and
  // a combining dot above) is not its simple one.
  if (cp == 0x130) return 1;
  return static_cast<int>(U8_LENGTH(u_tolower(cp))) - static_cast<int>(U8_LENGTH(cp));
}

}  // namespace

int lower_case_growth(char32_t c) {
  // Search excerpts ask this for every character of long pages: the Basic
  // Multilingual Plane is looked up once, in a table of 64 KiB.
  static const std::vector<std::int8_t> bmp = [] {
    std::vector<std::int8_t> t(0x10000);
    for (UChar32 cp = 0; cp < 0x10000; ++cp) {
      t[static_cast<std::size_t>(cp)] = static_cast<std::int8_t>(growth_from_icu(cp));
    }
    return t;
  }();
  if (c < 0x10000) return bmp[c];
  return growth_from_icu(static_cast<UChar32>(c));
}

}  // namespace brantle
