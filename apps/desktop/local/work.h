#pragma once
// The my-work list: the records of the task databases whose owner property
// names the local user, as tasks with a workflow status, a due time, attention
// issues and a priority, with totals and the projects. Computed from the
// store at every request, so it works offline.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/http/http.h"
#include "brantle-core/common/json.h"
#include "brantle-core/common/time_text.h"
#include "brantle-core/common/uuid.h"

namespace brantle::local {

struct AppState;
class Router;

// The most tasks one reply carries.
inline constexpr std::size_t kMyWorkTaskLimit = 1000;

// A project config's property id under `key`: `fallback` when the key is
// missing or `config` is no object; "" (no property) for a non-string value.
std::string config_property_id(const Json& config, std::string_view key, std::string_view fallback);
// The schema's first property object whose "id" is `id`; null when none.
const Json* schema_property(const Json& schema, std::string_view id);
// Whether that property exists and its "type" is one of `types`.
bool schema_has_property(const Json& schema, std::string_view id, std::initializer_list<std::string_view> types);
// A local date and time in `zone` as an instant: once gives it, twice (clock
// set back) the later one, never (clock set forward) or no such date none.
std::optional<UtcTime> due_date_time(const TimeZone& zone, const LocalDateTime& local);
// A "%Y-%m-%d" date, whole text only.
std::optional<LocalDate> parse_iso_date(std::string_view text);

// A record's due value read as the my-work list reads it.
struct TaskDue {
  enum class Kind { None, Invalid, At };
  Kind kind = Kind::None;
  UtcTime at;
};
// `value` is the record's value of the due property (null when missing).
TaskDue read_task_due(const Json& value);

// The tasks in the order found (at most the query's limit) and the project
// entries in byte order of their ids.
struct MyWorkList {
  std::vector<Json> tasks;
  Json projects = Json::array();
  bool more = false;  // tasks past the limit were found and left out
};
// Builds the list for `user` with `now` as the time of every comparison: the
// first `limit` tasks, and whether there are more.
std::expected<MyWorkList, ApiError> my_work_query(AppState& state, const Uuid& user, UtcTime now,
                                                  std::size_t limit = SIZE_MAX);
// The reply: the first kMyWorkTaskLimit tasks, the cut flags and the totals
// over the tasks kept.
Json my_work_reply(MyWorkList list, UtcTime as_of);

// GET /api/my-work.
HttpResponse my_work(HttpRequest& req, AppState& state);

void register_work_routes(Router& routes);

}  // namespace brantle::local
