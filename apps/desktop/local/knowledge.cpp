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

// collapse_white_space(valid_utf8(text)) in one pass: ASCII is classified
// inline (its only White_Space characters are the space and TAB to CR), and
// only the other characters ask the Unicode property.
std::string normalised_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_word = false;
  auto word_part = [&](std::string_view bytes) {
    if (!in_word && !out.empty()) out.push_back(' ');
    in_word = true;
    out.append(bytes);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (is_ascii_white_space(static_cast<char>(c))) {
        in_word = false;
        ++i;
        continue;
      }
      // A run of ASCII that is no white space goes in at once.
      std::size_t end = i + 1;
      while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80 && !is_ascii_white_space(text[end])) {
        ++end;
      }
      word_part(text.substr(i, end - i));
      i = end;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8_char_at(text, i, cp);
    if (len == 0) {
      word_part("\xEF\xBF\xBD");  // U+FFFD, as valid_utf8 puts it
      ++i;
      continue;
    }
    if (is_white_space(cp)) {
      in_word = false;
    } else {
      word_part(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// The normalised text and where the lower-cased query first occurs in its
// lower-cased form, with whether lower-casing kept the text's length. A page
// of ASCII text (the common case, and a long one) skips the Unicode
// case mapping: there lower-casing maps A to Z only and keeps every length.
struct Located {
  std::string text;
  std::size_t found = std::string::npos;
  bool same_length = true;
};

Located locate(std::string_view page_text, std::string_view query) {
  Located out;
  const std::string lowered_query = lower_case(query);
  out.text = normalised_text(page_text);
  if (is_ascii(out.text)) {
    if (is_ascii(lowered_query)) {
      std::string lowered = out.text;
      for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      }
      out.found = lowered.find(lowered_query);
    }
    return out;
  }
  std::string lowered = lower_case(out.text);
  out.found = lowered.find(lowered_query);
  out.same_length = lowered.size() == out.text.size();
  return out;
}

}  // namespace

Excerpt search_excerpt(std::string_view page_text, std::string_view query) {
  Located located = locate(page_text, query);
  const std::string& text = located.text;
  const std::size_t found = located.found;

  std::size_t start = 0;
  // Positions in the lower-cased text only map onto the text itself when
  // lower-casing kept its length; otherwise the excerpt starts at the top.
  if (found != std::string::npos && found > kLeadBytes && located.same_length) {
    std::size_t from = found - kLeadBytes;
    while (from > 0 && is_continuation(text[from])) --from;
    std::size_t space = text.find(' ', from);
    start = space == std::string::npos ? from : space + 1;
  }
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
