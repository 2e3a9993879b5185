#pragma once
// Knowledge search of the local API: the store's page search with an
// excerpt of each hit's text around the first place the query occurs, and
// the fixed filter and capability answers (no owners, teamspaces, PDF, OCR
// or semantic search on the desktop).

#include <string>
#include <string_view>

#include "apps/desktop/local/http/http.h"

namespace brantle::local {

struct AppState;
class Router;

struct Excerpt {
  std::string text;
  bool truncated = false;  // it does not start at the text's start or does not reach its end
};

// At most about 160 bytes of `page_text` with its white space collapsed,
// starting at a word boundary some 60 bytes before the first case-insensitive
// occurrence of `query` (already trimmed); never cuts a character.
Excerpt search_excerpt(std::string_view page_text, std::string_view query);

// GET /api/knowledge/search?q=&kind=
HttpResponse knowledge_search(HttpRequest& req, AppState& state);
// GET /api/knowledge/search/filters
HttpResponse knowledge_filters(HttpRequest& req, AppState& state);
// GET /api/knowledge/search/capabilities
HttpResponse knowledge_capabilities(HttpRequest& req, AppState& state);

// The knowledge-search routes.
void register_knowledge_routes(Router& routes);

}  // namespace brantle::local
