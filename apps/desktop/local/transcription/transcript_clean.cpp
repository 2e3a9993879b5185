// The clean-up of recognised segments: white space, bracketed descriptions,
// caption credits, and the microphone's echo of the other participants.

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "apps/desktop/local/transcription/transcript.h"
#include "brantle-core/common/unicode_text.h"

namespace brantle::local {
namespace {

// ASCII letters and digits are the only alphanumeric ASCII characters; the
// shortcut spares ICU for the common case.
bool alphanumeric(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return is_alphanumeric(static_cast<char32_t>(c));
}

// The full lower-case mapping; plain ASCII maps letter by letter.
std::string lower_text(std::string_view word) {
  if (std::ranges::all_of(word, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
    std::string out(word);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  return lower_case(word);
}

// Calls `f(code_point, begin, end)` for every character of UTF-8 text; an
// invalid sequence comes as a negative code point.
template <typename F>
void for_each_char(std::string_view text, F&& f) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  // ICU walks 32-bit offsets; a recognised segment is never near 2 GiB.
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < n) {
    std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    f(c, start, i);
  }
}

// Whether a character outside every bracket pair is alphanumeric. Brackets
// count a signed depth (a closing one first makes it negative, and what
// follows is visible); "*" and "♪" never count.
bool has_visible_word_character(std::string_view text) {
  int depth = 0;
  bool found = false;
  for_each_char(text, [&](UChar32 c, std::int32_t, std::int32_t) {
    if (found) return;
    switch (c) {
      case '(':
      case '[':
      case '{':
      case '<':
        ++depth;
        return;
      case ')':
      case ']':
      case '}':
      case '>':
        --depth;
        return;
      case '*':
      case 0x266A:
        return;
      default:
        if (depth <= 0 && c >= 0 && alphanumeric(c)) found = true;
    }
  });
  return found;
}

bool contains_hallucination(std::string_view text) {
  std::string lower = lower_text(text);
  return std::ranges::any_of(hallucination_phrases,
                             [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

std::uint64_t length_of(const Segment& s) { return s.end_ms > s.start_ms ? s.end_ms - s.start_ms : 0; }

// An others' segment widened by a second on both sides, kept compact so
// the pair loop over a long meeting stays in the cache.
struct Widened {
  std::uint64_t from, to, length;
};

Widened widen(const Segment& o) {
  return {o.start_ms < 1000 ? 0 : o.start_ms - 1000, o.end_ms > UINT64_MAX - 1000 ? UINT64_MAX : o.end_ms + 1000,
          length_of(o)};
}

// Whether the widened `o` overlaps `m` for at least half of the shorter of
// the two (a length of 0 counts as 1).
bool concerns(const Segment& m, std::uint64_t m_length, const Widened& o) {
  std::uint64_t lo = std::max(o.from, m.start_ms);
  std::uint64_t hi = std::min(o.to, m.end_ms);
  if (hi <= lo) return false;
  std::uint64_t shorter = std::max<std::uint64_t>(std::min(o.length, m_length), 1);
  return static_cast<unsigned __int128>(hi - lo) * 2 >= shorter;
}

// Whether at least 60% of the short list's words (repeats counted each
// time) stand somewhere in the long list. Computed in 32-bit floats, so
// exactly 3 of 5 counts.
bool repeats_words(const std::vector<std::string>& mine, const std::vector<std::string>& theirs) {
  const auto& shorter = mine.size() <= theirs.size() ? mine : theirs;
  const auto& longer = mine.size() <= theirs.size() ? theirs : mine;
  if (shorter.empty()) return false;
  std::size_t found = 0;
  for (const auto& w : shorter) {
    if (std::ranges::find(longer, w) != longer.end()) ++found;
  }
  return static_cast<float>(found) / static_cast<float>(shorter.size()) >= 0.6f;
}

}  // namespace

std::vector<Segment> clean_segments(std::vector<Segment> segments) {
  std::vector<Segment> out;
  out.reserve(segments.size());
  for (auto& s : segments) {
    s.text = collapse_white_space(s.text);
    if (s.end_ms < s.start_ms) s.end_ms = s.start_ms;
    if (s.text.empty() || !has_visible_word_character(s.text) || contains_hallucination(s.text)) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::int32_t word_start = -1;
  auto close = [&](std::int32_t end) {
    if (word_start >= 0) {
      words.push_back(lower_text(text.substr(static_cast<std::size_t>(word_start),
                                             static_cast<std::size_t>(end - word_start))));
    }
    word_start = -1;
  };
  std::int32_t last = 0;
  for_each_char(text, [&](UChar32 c, std::int32_t begin, std::int32_t end) {
    if (c >= 0 && alphanumeric(c)) {
      if (word_start < 0) word_start = begin;
    } else {
      close(begin);
    }
    last = end;
  });
  close(last);
  return words;
}

std::vector<Segment> remove_cross_talk(std::vector<Segment> mine, const std::vector<Segment>& others) {
  std::vector<Widened> widened;
  widened.reserve(others.size());
  for (const auto& o : others) widened.push_back(widen(o));
  // Each text is split at most once, and only when a pair overlaps.
  std::vector<std::optional<std::vector<std::string>>> their_words(others.size());
  std::vector<Segment> kept;
  kept.reserve(mine.size());
  for (auto& m : mine) {
    const std::uint64_t m_length = length_of(m);
    std::optional<std::vector<std::string>> my_words;
    bool echo = false;
    for (std::size_t i = 0; i < widened.size() && !echo; ++i) {
      if (!concerns(m, m_length, widened[i])) continue;
      if (!my_words) my_words = split_words(m.text);
      if (!their_words[i]) their_words[i] = split_words(others[i].text);
      echo = repeats_words(*my_words, *their_words[i]);
    }
    if (!echo) kept.push_back(std::move(m));
  }
  return kept;
}

void sort_segments(std::vector<Segment>& segments) {
  std::ranges::stable_sort(segments, [](const Segment& a, const Segment& b) {
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.end_ms < b.end_ms;
  });
}

}  // namespace brantle::local
