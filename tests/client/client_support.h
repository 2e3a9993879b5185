#pragma once
// Helpers of the server-client tests: running an awaitable to its end on a
// runtime, a signed-in device against the test workspace server, and
// reading the server's request log.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <string>

#include "apps/desktop/local/http/runtime.h"
#include "brantle-core/client/server_client.h"
#include "support/test_workspace_server.h"

namespace brantle::testing {

// Runs the awaitable on a runtime worker and waits for its result.
template <typename T>
T run_on(local::Runtime& runtime, boost::asio::awaitable<T> op) {
  auto future = boost::asio::co_spawn(runtime.executor(), std::move(op), boost::asio::use_future);
  return future.get();
}

// A header of one log entry (names compared without case); empty when absent.
inline std::vector<std::string> log_headers(const nlohmann::json& entry, std::string name) {
  std::vector<std::string> out;
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& h : entry["headers"]) {
    std::string n = h[0].get<std::string>();
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == name) out.push_back(h[1].get<std::string>());
  }
  return out;
}

// The log entries of requests to `target`.
inline std::vector<nlohmann::json> log_of(TestWorkspaceServer& server, const std::string& target) {
  std::vector<nlohmann::json> out;
  for (const auto& e : server.log()) {
    if (e["target"] == target) out.push_back(e);
  }
  return out;
}

}  // namespace brantle::testing
