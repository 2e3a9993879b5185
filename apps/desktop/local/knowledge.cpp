#include "apps/desktop/local/knowledge.h"

#include <cstddef>
#include <utility>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/extract.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/http/router.h"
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

}  // namespace

Excerpt search_excerpt(std::string_view page_text, std::string_view query) {
  std::string text = collapse_white_space(valid_utf8(page_text));
  std::string lowered = lower_case(text);
  std::size_t found = lowered.find(lower_case(query));

  std::size_t start = 0;
  // Positions in the lower-cased text only map onto the text itself when
  // lower-casing kept its length; otherwise the excerpt starts at the top.
  if (found != std::string::npos && found > kLeadBytes && lowered.size() == text.size()) {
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
