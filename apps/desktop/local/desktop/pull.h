#pragma once
// The pull of a sync cycle: deciding between a full re-pull and a pull from
// the stored cursor, the pages fetched and applied one transaction each, the
// sweep after a full pull, and the access epoch stored at the end.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brantle-core/client/server_client.h"
#include "brantle-core/common/core_error.h"
#include "brantle-core/common/json.h"
#include "brantle-core/store/store.h"

namespace brantle::local {

struct AppState;

inline constexpr int kPullLimit = 500;
// Far above any real workspace: a server whose cursors go round in a circle
// must not hold the sync lock for ever.
inline constexpr std::int64_t kMaxPullPages = 20'000;
inline constexpr std::int64_t kMaxPullChanges = 10'000'000;

// Decimal signed 64-bit text with at most one leading sign; none for
// anything else, overflow included.
std::optional<std::int64_t> parse_decimal_int64(std::string_view text);

// Where a pull starts: a full pull from "" with the next generation, or the
// stored cursor with the stored generation. A stored cursor "" is a full pull
// too: the server answers it with a snapshot, which carries no deletions, so
// only the sweep after it removes what the server deleted meanwhile.
struct PullPlan {
  bool full = false;
  std::string cursor;
  std::int64_t generation = 0;
  std::int64_t access_epoch = 0;  // the server's, stored after the pull
};
PullPlan plan_pull(const Json& bootstrap_reply, const PullPosition& stored);

// "/api/sync/v1/pull?limit=500&cursor=<encoded cursor>"
std::string pull_path(std::string_view cursor);

// The generation of a full pull after `generation`.
std::int64_t next_generation(std::int64_t generation);

// One reply of the pull route with the members read by their types.
struct PullPage {
  Json changes;  // null unless the reply's `changes` is an array
  std::string next_cursor;
  std::string server_hlc;
  bool has_more = false;
};
PullPage read_pull_page(Json reply);
// A reply that is not an object, or has no text `next_cursor`, is no page of
// the server's (a portal's page, a proxy's "{}"): invalid_reply(), and
// nothing of it may be applied or stored.
CoreResult<void> check_pull_reply(const Json& reply);

// Steps after the push: the pull loop from the plan, the sweep after a full
// pull, then the access epoch and generation. The first error ends it;
// committed pages stay.
boost::asio::awaitable<CoreResult<void>> pull_changes(std::shared_ptr<AppState> state, ServerClient client,
                                                      Json bootstrap_reply);

}  // namespace brantle::local
