#include "apps/desktop/local/knowledge.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/extract.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/http/router.h"
#include "brantle-core/common/json.h"
#include "brantle-core/common/unicode_text.h"
#include "brantle-core/store/store.h"

namespace brantle::local {
namespace {

constexpr std::size_t kMaxResults = 80;
constexpr std::size_t kLeadBytes = 60;
constexpr std::size_t kExcerptBytes = 160;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool searches_pages(const std::optional<std::string>& kind) {
  return !kind || *kind == "all" || *kind == "page" || *kind == "pages";
}

Json empty_reply() {
  return Json{{"has_more", false},
              {"indexing", Json{{"oversize", 0}, {"pending", 0}, {"unsupported", 0}}},
              {"results", Json::array()}};
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// collapse_white_space(valid_utf8(text)), made only as far as it is asked
// for: an excerpt needs the text up to its hit and 160 bytes on. ASCII is
// classified inline (its only White_Space characters are the space and TAB
// to CR), and only the other characters ask the Unicode properties. It also
// adds up how many bytes lower_case adds to what it has made.
class Normaliser {
 public:
  explicit Normaliser(std::string_view page_text) : page_(page_text) {
    text.reserve(std::min<std::size_t>(page_text.size(), 4096));
  }

  std::string text;
  long growth = 0;

  bool finished() const { return pos_ == page_.size(); }

  // Goes on until the text holds at least `size` bytes or the page ends.
  void extend_to(std::size_t size) {
    while (text.size() < size && pos_ < page_.size()) step();
  }

  // How many bytes lower_case adds to the rest of the page, left as it is:
  // white space and broken sequences have no lower case of their own.
  long growth_of_the_rest() const {
    long more = 0;
    std::size_t i = pos_;
    while (i < page_.size()) {
      if (static_cast<unsigned char>(page_[i]) < 0x80) {
        ++i;
        continue;
      }
      char32_t cp = 0;
      const std::size_t len = utf8_char_at(page_, i, cp);
      if (len == 0) {
        ++i;
        continue;
      }
      more += lower_case_growth(cp);
      i += len;
    }
    return more;
  }

 private:
  void word_part(std::string_view bytes) {
    if (!in_word_ && !text.empty()) text.push_back(' ');
    in_word_ = true;
    text.append(bytes);
  }

  // One white space character, one run of ASCII that is none, or one other
  // character.
  void step() {
    const auto c = static_cast<unsigned char>(page_[pos_]);
    if (c < 0x80) {
      if (is_ascii_white_space(static_cast<char>(c))) {
        in_word_ = false;
        ++pos_;
        return;
      }
      std::size_t end = pos_ + 1;
      while (end < page_.size() && static_cast<unsigned char>(page_[end]) < 0x80 && !is_ascii_white_space(page_[end])) {
        ++end;
      }
      word_part(page_.substr(pos_, end - pos_));
      pos_ = end;
      return;
    }
    char32_t cp = 0;
    const std::size_t len = utf8_char_at(page_, pos_, cp);
    if (len == 0) {
      word_part("\xEF\xBF\xBD");  // U+FFFD, as valid_utf8 puts it
      ++pos_;
      return;
    }
    if (is_white_space(cp)) {
      in_word_ = false;
    } else {
      word_part(page_.substr(pos_, len));
      growth += lower_case_growth(cp);
    }
    pos_ += len;
  }

  std::string_view page_;
  std::size_t pos_ = 0;
  bool in_word_ = false;
};

// The lower case of a piece of normalised text: an ASCII piece (the common
// case) maps A to Z only, the same as the Unicode mapping does there.
std::string lowered_piece(std::string_view piece) {
  if (!is_ascii(piece)) return lower_case(piece);
  std::string lowered(piece);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return lowered;
}

// The first place of `needle` in the lower case of the normalised text,
// normalising and lower-casing only as far as the first hit. The text is
// lower-cased in pieces that end after a space: no casing context of the
// root locale reaches past a space (the final sigma looks no further than
// its word), so the pieces joined are the lower case of the whole.
std::size_t find_in_lower_case(Normaliser& text, std::string_view needle) {
  constexpr std::size_t kPiece = 2048;
  if (needle.empty()) return 0;
  std::string lowered;
  std::size_t done = 0;
  for (;;) {
    std::size_t cut = std::string::npos;
    for (;;) {
      text.extend_to(done + kPiece + 1);
      if (text.text.size() > done + kPiece) {
        const std::size_t space = text.text.find(' ', done + kPiece);
        if (space != std::string::npos) {
          cut = space + 1;
          break;
        }
      }
      if (text.finished()) {
        cut = text.text.size();
        break;
      }
      text.extend_to(text.text.size() + kPiece);
    }
    if (cut == done) return std::string::npos;
    // A hit that began in the earlier pieces ended in them too, and was
    // looked for there.
    const std::size_t from = lowered.size() >= needle.size() ? lowered.size() - needle.size() + 1 : 0;
    lowered += lowered_piece(std::string_view(text.text).substr(done, cut - done));
    if (const std::size_t found = lowered.find(needle, from); found != std::string::npos) return found;
    done = cut;
  }
}

}  // namespace

Excerpt search_excerpt(std::string_view page_text, std::string_view query) {
  Normaliser normalised(page_text);
  const std::size_t found = find_in_lower_case(normalised, lower_case(query));
  const std::string& text = normalised.text;

  std::size_t start = 0;
  // Positions in the lower-cased text only map onto the text itself when
  // lower-casing kept the whole text's length; otherwise the excerpt starts
  // at the top.
  if (found != std::string::npos && found > kLeadBytes &&
      normalised.growth + normalised.growth_of_the_rest() == 0) {
    std::size_t from = found - kLeadBytes;
    while (from > 0 && is_continuation(text[from])) --from;
    std::size_t space = text.find(' ', from);
    start = space == std::string::npos ? from : space + 1;
  }
  // Enough text to end the excerpt on a whole character and to tell
  // whether the page goes on after it.
  normalised.extend_to(start + kExcerptBytes + 4);
  std::size_t end = std::min(start + kExcerptBytes, text.size());
  // Never cut a character: the excerpt may run a few bytes over.
  while (end < text.size() && is_continuation(text[end])) ++end;

  Excerpt out;
  out.truncated = start != 0 || end < text.size();
  out.text = text.substr(start, end - start);
  return out;
}

HttpResponse knowledge_search(HttpRequest& req, AppState& state) {
  auto params = query_params(req, {"q", "kind"});
  if (!params) return error_reply(std::move(params.error()));
  std::string q;
  std::optional<std::string> kind;
  if (auto it = params->find("q"); it != params->end()) q = valid_utf8(it->second);
  if (auto it = params->find("kind"); it != params->end()) kind = it->second;

  std::string_view query = trim_white_space(q);
  if (query.empty() || !searches_pages(kind)) return api_response(empty_reply());

  auto pages = state.store->search_pages(query);
  if (!pages) return error_reply(std::move(pages.error()));

  Json results = Json::array();
  const std::size_t count = std::min(pages->size(), kMaxResults);
  for (std::size_t i = 0; i < count; ++i) {
    const PageRow& page = (*pages)[i];
    auto text = state.store->page_doc_text(page.id);
    // One unreadable text fails the whole answer: no partial list.
    if (!text) return error_reply(std::move(text.error()));
    Excerpt excerpt = search_excerpt(*text, query);
    std::string id = page.id.to_string();
    results.push_back(Json{{"excerpt", std::move(excerpt.text)},
                           {"icon", page.icon},
                           {"id", id},
                           {"kind", "page"},
                           {"owner_name", nullptr},
                           {"page_id", id},
                           {"page_title", page.title},
                           {"title", page.title},
                           {"truncated", excerpt.truncated},
                           {"updated_at", format_timestamp(page.updated_at)},
                           {"verification", "unverified"}});
  }
  Json reply = empty_reply();
  reply["has_more"] = pages->size() > kMaxResults;
  reply["results"] = std::move(results);
  return api_response(std::move(reply));
}

HttpResponse knowledge_filters(HttpRequest&, AppState&) {
  return api_response(Json{{"owners", Json::array()}, {"teamspaces", Json::array()}});
}

HttpResponse knowledge_capabilities(HttpRequest&, AppState&) {
  return api_response(Json{{"ocr_configured", false},
                           {"ocr_page_limit", 0},
                           {"pdf_extraction_available", false},
                           {"pdf_page_limit", 0},
                           {"semantic_configured", false}});
}

void register_knowledge_routes(Router& r) {
  r.add("/api/knowledge/search", "GET", plain_handler<knowledge_search>());
  r.add("/api/knowledge/search/filters", "GET", plain_handler<knowledge_filters>());
  r.add("/api/knowledge/search/capabilities", "GET", plain_handler<knowledge_capabilities>());
}

}  // namespace brantle::local
