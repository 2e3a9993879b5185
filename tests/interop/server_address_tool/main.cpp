// Command-line access to the server-address parser for the Node interop
// tests, which hold it against Node's own URL parser.
//
//   server_address_tool    reads one JSON string per line on stdin and writes
//                          one JSON object per line on stdout:
//     {"parse": {"ok": true, "scheme", "host", "port", "origin",
//                "credentials": bool} | {"ok": false, "error"},
//      "normalize": {"ok": true, "address"} | {"ok": false, "error"}}
//   A line that is not a JSON string gives {"bad_input": true}.
#include <iostream>
#include <string>

#include "brantle-core/client/server_address.h"
#include "brantle-core/common/json.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto value = brantle::parse_json(line);
    if (!value || !value->is_string()) {
      std::cout << "{\"bad_input\":true}\n";
      continue;
    }
    const std::string input = value->get<std::string>();
    brantle::Json out = brantle::Json::object();
    auto parsed = brantle::parse_url(input);
    if (parsed) {
      brantle::Json p{{"ok", true},
                      {"scheme", parsed->scheme},
                      {"credentials", !parsed->username.empty() || !parsed->password.empty()}};
      p["host"] = parsed->host ? brantle::Json(*parsed->host) : brantle::Json(nullptr);
      p["port"] = parsed->port ? brantle::Json(*parsed->port) : brantle::Json(nullptr);
      auto origin = parsed->origin();
      p["origin"] = origin ? brantle::Json(*origin) : brantle::Json(nullptr);
      out["parse"] = std::move(p);
    } else {
      out["parse"] = brantle::Json{{"ok", false}, {"error", parsed.error()}};
    }
    auto normalized = brantle::normalize_server_address(input);
    if (normalized) out["normalize"] = brantle::Json{{"ok", true}, {"address", *normalized}};
    else out["normalize"] = brantle::Json{{"ok", false}, {"error", normalized.error()}};
    // Replacement characters keep a line that is not UTF-8 printable.
    std::cout << out.dump(-1, ' ', false, brantle::Json::error_handler_t::replace) << '\n';
  }
  return 0;
}
