/*
 * Checks how each kind of CoreError becomes an HTTP status and message, and how the reply builders
 * turn an ApiError or a JSON value into a response. api_error_from is run over a table of cases.
 * error_reply and api_response are then checked for status, content type and the exact serialized
 * body.
 */
#include <gtest/gtest.h>

#include "apps/desktop/local/api_error.h"

namespace brantle::local {
namespace {

TEST(ApiErrorFrom, MapsEveryKind) {
  struct Case {
    CoreError error;
    std::uint16_t status;
    std::string message;
  };
  // A server answer keeps its own status only from 100 to 999, so 0, 42, 99 and 1000 all become
  // 502 but keep their message. The internal kinds become 500 and get an "Internal error: <kind>:
  // " prefix.
  const Case cases[] = {
      {CoreError::not_found("page 1234"), 404, "Not found"},
      {CoreError::read_only("page 1234"), 403, "You can only read this page"},
      {CoreError::invalid_input("Invalid title"), 400, "Invalid title"},
      {CoreError::network_policy("cellular"), 503, "not allowed by the network policy: cellular"},
      {CoreError::network("timed out"), 503, "network: timed out"},
      {CoreError::server_answered(409, "Conflict here"), 409, "Conflict here"},
      {CoreError::server_answered(100, "continue"), 100, "continue"},
      {CoreError::server_answered(999, "odd"), 999, "odd"},
      {CoreError::server_answered(0, "zero"), 502, "zero"},
      {CoreError::server_answered(42, "small"), 502, "small"},
      {CoreError::server_answered(99, "just below"), 502, "just below"},
      {CoreError::server_answered(1000, "big"), 502, "big"},
      {CoreError::not_signed_in(), 401, "Sign in to the server again"},
      {CoreError::local_storage("database is locked"), 500, "Internal error: local storage: database is locked"},
      {CoreError::invalid_data("bad json"), 500, "Internal error: invalid data: bad json"},
      {CoreError::page_document("bad update"), 500, "Internal error: page document: bad update"},
      {CoreError::pairing("no code"), 500, "Internal error: pairing: no code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text());
    ApiError e = api_error_from(c.error);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(ApiReplies, ErrorAndSuccessBodies) {
  auto err = error_reply(ApiError::make(422, "A meeting is already being recorded"));
  EXPECT_EQ(err.status, 422);
  EXPECT_EQ(err.header("Content-Type"), "application/json");
  EXPECT_EQ(err.body, R"({"error":"A meeting is already being recorded"})");

  // The keys come out sorted, with "a" before "b" rather than in the order given, so the body can
  // be compared as a fixed string.
  auto ok = api_response(Json{{"b", 1}, {"a", "x"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"a":"x","b":1})");
  EXPECT_EQ(api_response(std::unexpected(ApiError::make(404, "Not found"))).body, R"({"error":"Not found"})");

  // error_reply also takes a CoreError directly and maps it the same way api_error_from does.
  auto refused = error_reply(CoreError::network("down"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"network: down"})");
}

}  // namespace
}  // namespace brantle::local
