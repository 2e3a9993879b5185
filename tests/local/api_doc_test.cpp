// docs/API.md against the router: the route table of the document must name
// every registered method and path, and nothing else, so it cannot drift.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/local/api_router.h"

namespace brantle::local {
namespace {

using RouteKey = std::pair<std::string, std::string>;  // method, path

// Rows keep document order and duplicates so the router test can report a route listed twice.
struct DocTable {
  std::vector<RouteKey> rows;
  std::vector<std::string> unreadable;  // lines of the table that are no route row
};

// A trailing carriage return is also cut so files with CRLF line ends parse the same way.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Drops the first character and splits on each later bar; text after the last bar is discarded, so
// "| GET | `/a` | x | 200 |" gives four cells, and a row missing its closing bar loses its last
// cell.
std::vector<std::string> cells(std::string_view line) {
  std::vector<std::string> out;
  line.remove_prefix(1);  // the leading "|"
  for (auto bar = line.find('|'); bar != std::string_view::npos; bar = line.find('|')) {
    out.push_back(trim(line.substr(0, bar)));
    line.remove_prefix(bar + 1);
  }
  return out;
}

// Only non-empty, all-uppercase ASCII passes, so "get" is rejected and the row lands in
// unreadable.
bool is_method(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// The rows of the table under the heading "## Routes" (up to the next "## "
// heading): method in the first cell, the path in backticks in the second.
DocTable route_table(const std::string& markdown) {
  DocTable table;
  std::istringstream in(markdown);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    // Every "## " heading ends the section, and only one that trims to exactly "## Routes" opens
    // it.
    if (line.starts_with("## ")) {
      inside = trim(line) == "## Routes";
      continue;
    }
    if (!inside || !line.starts_with("|")) continue;
    auto row = cells(line);
    if (row.size() >= 2 && row[0] == "method") continue;                     // the header
    // A first cell made only of dashes and colons is the Markdown separator row.
    if (!row.empty() && row[0].find_first_not_of("-:") == std::string::npos) continue;  // the rule
    // A route row has exactly four cells and a backticked path longer than the two backticks,
    // which are stripped.
    if (row.size() == 4 && is_method(row[0]) && row[1].size() > 2 && row[1].front() == '`' && row[1].back() == '`') {
      table.rows.emplace_back(row[0], row[1].substr(1, row[1].size() - 2));
    } else {
      table.unreadable.push_back(line);
    }
  }
  return table;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ApiDoc, TableReaderTakesOnlyTheRoutesSection) {
  const std::string doc =
      "## Errors\n"
      "| GET | `/api/elsewhere` | not a route row | 200 |\n"
      "## Routes\n"
      "| method | path | what it does | success |\n"
      "|---|---|---|---|\n"
      "| GET | `/api/pages` | the pages | 200 |\n"
      "| DELETE | `/api/pages/{id}` | trashes | 204 |\n"
      "| get | /api/pages | a row written wrong | 200 |\n"
      "## Limits\n"
      "| PUT | `/api/after` | not a route row | 200 |\n";
  auto table = route_table(doc);
  // The rows before "## Routes" and after "## Limits" are ignored, and the lowercase unbackticked
  // row is neither kept nor dropped silently.
  EXPECT_EQ(table.rows, (std::vector<RouteKey>{{"GET", "/api/pages"}, {"DELETE", "/api/pages/{id}"}}));
  ASSERT_EQ(table.unreadable.size(), 1u);
  EXPECT_NE(table.unreadable[0].find("written wrong"), std::string::npos);
}

TEST(ApiDoc, RouteTableMatchesTheRouter) {
  const std::string path = std::string(BRANTLE_SOURCE_DIR) + "/docs/API.md";
  const std::string doc = read_file(path);
  ASSERT_FALSE(doc.empty()) << "cannot read " << path;
  auto table = route_table(doc);
  // Each bad line is a separate non-fatal failure, so all of them are reported in one run.
  for (const auto& line : table.unreadable) ADD_FAILURE() << "a line of the route table that is no route: " << line;

  std::set<RouteKey> documented;
  for (const auto& row : table.rows) {
    // insert reports false for a pair already present, which flags a duplicate row.
    EXPECT_TRUE(documented.insert(row).second) << "listed twice: " << row.first << " " << row.second;
  }

  std::set<RouteKey> registered;
  // The router is built with a null argument only to read its route table; no handler is invoked
  // here.
  auto router = api_router(nullptr);
  for (const auto& route : router->routes()) {
    // Each method of a route is its own key with the route's pattern text, so the doc must spell
    // placeholders exactly as registered.
    for (const auto& [method, handler] : route.methods) registered.emplace(method, route.pattern);
  }
  // Without this an empty router and empty table would pass both comparisons below.
  ASSERT_FALSE(registered.empty());

  // The two loops check containment in both directions, so a route missing from either side fails.
  for (const auto& [method, pattern] : registered) {
    EXPECT_TRUE(documented.count({method, pattern})) << "registered but missing from docs/API.md: " << method << " "
                                                     << pattern;
  }
  for (const auto& [method, pattern] : documented) {
    EXPECT_TRUE(registered.count({method, pattern})) << "in docs/API.md but not registered: " << method << " "
                                                     << pattern;
  }
}

}  // namespace
}  // namespace brantle::local
