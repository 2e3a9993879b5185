/*
 * Builds the my-work list on each request from one store read of every task database and its
 * records. Each database's projects list is read once into ProjectRules, and each record is
 * assigned to the first project whose product filter it meets. It is kept as a task when its
 * person-typed owner property names the user, and then gets a workflow status, a due instant,
 * issues and a priority. my_work_reply cuts the list to kMyWorkTaskLimit and adds totals, and
 * my_work joins the local user, the store's clock, the query and the reply. ProjectRules points
 * into the store's JSON, so it must not outlive the databases it was read from.
 */
#include "apps/desktop/local/work.h"

#include <array>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/http/router.h"
#include "brantle-core/store/store.h"

namespace brantle::local {
namespace {

// The workflow statuses, in the order they are matched.
constexpr std::array<const char*, 6> kStatuses = {"idea", "planned", "in_progress", "review", "blocked", "done"};
// Owners are looked for in this many entries of the owner property.
constexpr std::size_t kOwnerScan = 100;
// Longer due texts are not parsed.
constexpr std::size_t kDueTextMax = 100;
// Priorities are cut to this many Unicode scalar values.
constexpr std::size_t kPriorityMax = 120;
// Work in one of the active statuses untouched for longer than this is stale.
constexpr std::int64_t kStaleSeconds = 14 * 24 * 3600;

// The null that get returns by reference for every miss; its static storage keeps such references
// valid, and ProjectRules pointers start out at it.
const Json kNull = nullptr;

// The member, or null when it is missing or `obj` is no object.
const Json& get(const Json& obj, std::string_view key) {
  // Arrays, strings and null give null instead of throwing, so chains such as get(get(element,
  // "config"), "product_filter") need no type check between steps.
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Tells a key present with a null value apart from a missing key; config_property_id and the
// statuses config depend on that difference.
bool has_key(const Json& obj, std::string_view key) { return obj.is_object() && obj.find(key) != obj.end(); }

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string first_scalars(std::string_view text, std::size_t n) {
  // Counts lead bytes, meaning every byte not of the form 10xxxxxx, and cuts just before the lead
  // byte that would be scalar n+1. For "héllo" with n=2, h and the first byte of é count 1 and 2,
  // é's second byte is skipped, and at the l the count is 2, so "hé" is returned. n=0 gives "" for
  // non-empty text.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count == n) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}

// One element of a database's projects list, with the config read once.
struct ProjectRules {
  const Json* element = &kNull;
  bool has_filter = false;
  std::string filter_property;
  const Json* filter_value = &kNull;
  std::string owner, status, due, priority;
  // A statuses key whose value is no object still sets this; every name then maps to empty text,
  // so every task comes out "unknown".
  const Json* statuses = nullptr;  // set when the config has the key at all
};

// A filter exists only when property_id is a string; a missing "value" leaves filter_value at
// kNull.
ProjectRules read_project(const Json& element) {
  ProjectRules p;
  p.element = &element;
  const Json& config = get(element, "config");
  const Json& filter = get(config, "product_filter");
  if (const Json& prop = get(filter, "property_id"); prop.is_string()) {
    p.has_filter = true;
    p.filter_property = prop.get<std::string>();
    p.filter_value = &get(filter, "value");
  }
  p.owner = config_property_id(config, "owner_property_id", "owner");
  p.status = config_property_id(config, "status_property_id", "status");
  p.due = config_property_id(config, "due_property_id", "due");
  p.priority = config_property_id(config, "priority_property_id", "priority");
  if (has_key(config, "statuses")) p.statuses = &get(config, "statuses");
  return p;
}

// Without a filter every record matches. An array value matches when any element equals the filter
// value, and a missing property never matches, even when the filter value is null.
bool meets_filter(const ProjectRules& p, const Json& properties) {
  if (!p.has_filter) return true;
  auto it = properties.find(p.filter_property);
  if (it == properties.end()) return false;
  if (it->is_array()) {
    for (const auto& v : *it) {
      if (json_same(v, *p.filter_value)) return true;
    }
    return false;
  }
  return json_same(*it, *p.filter_value);
}

// The record's value is read only when the schema has the status property typed status or select
// and the value is a string. Otherwise it stays empty, and since empty text never matches, the
// result is "unknown". Names are tried in kStatuses order, so statuses
// {"review":"Done","done":"Done"} turns "Done" into "review".
std::string task_status(const ProjectRules& p, const Json& schema, const Json& properties) {
  std::string value;
  if (schema_has_property(schema, p.status, {"status", "select"})) {
    if (const Json& v = get(properties, p.status); v.is_string()) value = v.get<std::string>();
  }
  for (const char* name : kStatuses) {
    std::string_view text = name;
    if (p.statuses) {
      // A statuses object replaces the identity mapping of every name.
      const Json& mapped = get(*p.statuses, name);
      text = mapped.is_string() ? std::string_view(mapped.get_ref<const std::string&>()) : std::string_view();
    }
    if (!text.empty() && text == value) return name;
  }
  return "unknown";
}

// The property only has to exist in the schema, of any type. A number comes back as its JSON text,
// 2 giving "2", and p1, p2 and p3 pass unchanged. Other text whose option id matches yields that
// option's label. No match, or a label that is no string, falls back to the text, and both are cut
// to kPriorityMax scalars.
std::string task_priority(const ProjectRules& p, const Json& schema, const Json& properties) {
  const Json* prop = schema_property(schema, p.priority);
  if (!prop) return "";
  const Json& v = get(properties, p.priority);
  if (v.is_number()) return json_dump(v);
  if (!v.is_string()) return "";
  const auto& text = v.get_ref<const std::string&>();
  if (text == "p1" || text == "p2" || text == "p3") return text;
  const Json& options = get(*prop, "options");
  if (options.is_array()) {
    for (const auto& option : options) {
      const Json& id = get(option, "id");
      if (id.is_string() && id.get_ref<const std::string&>() == text) {
        const Json& label = get(option, "label");
        if (label.is_string()) return first_scalars(label.get_ref<const std::string&>(), kPriorityMax);
        break;
      }
    }
  }
  return first_scalars(text, kPriorityMax);
}

}  // namespace

std::string config_property_id(const Json& config, std::string_view key, std::string_view fallback) {
  if (!has_key(config, key)) return std::string(fallback);
  const Json& v = get(config, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

const Json* schema_property(const Json& schema, std::string_view id) {
  if (!schema.is_array()) return nullptr;
  for (const auto& prop : schema) {
    const Json& pid = get(prop, "id");
    if (pid.is_string() && pid.get_ref<const std::string&>() == id) return &prop;
  }
  return nullptr;
}

bool schema_has_property(const Json& schema, std::string_view id, std::initializer_list<std::string_view> types) {
  const Json* prop = schema_property(schema, id);
  if (!prop) return false;
  const Json& type = get(*prop, "type");
  if (!type.is_string()) return false;
  for (auto t : types) {
    if (type.get_ref<const std::string&>() == t) return true;
  }
  return false;
}

std::optional<UtcTime> due_date_time(const TimeZone& zone, const LocalDateTime& local) { return zone.to_utc(local); }

std::optional<LocalDate> parse_iso_date(std::string_view text) { return parse_local_date(text); }

TaskDue read_task_due(const Json& value) {
  constexpr TaskDue kNone{}, kInvalid{TaskDue::Kind::Invalid, {}};
  auto is_empty_text = [](const Json& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); };
  // Null or empty text means no due date at all, which is kept apart from Invalid.
  if (value.is_null() || is_empty_text(value)) return kNone;

  TimeZone zone = TimeZone::utc();
  std::string_view text;
  if (value.is_string()) {
    text = value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // A missing or null timezone leaves UTC; a non-string or unknown zone name makes the whole due
    // value invalid.
    const Json& tz = get(value, "timezone");
    if (!tz.is_null()) {
      if (!tz.is_string()) return kInvalid;
      auto found = TimeZone::find(tz.get_ref<const std::string&>());
      if (!found) return kInvalid;
      zone = *found;
    }
    // end wins when it is neither null nor empty text; otherwise start is used and must be a
    // string.
    const Json& end = get(value, "end");
    if (!end.is_null() && !is_empty_text(end)) {
      if (!end.is_string()) return kInvalid;
      text = end.get_ref<const std::string&>();
    } else {
      const Json& start = get(value, "start");
      if (!start.is_string()) return kInvalid;
      text = start.get_ref<const std::string&>();
    }
  } else {
    return kInvalid;
  }
  // The limit applies to whichever text was chosen, before any parsing.
  if (text.size() > kDueTextMax) return kInvalid;

  // A conversion that yields no instant, such as a local time skipped when clocks go forward,
  // becomes Invalid, not None.
  auto at = [](std::optional<UtcTime> t) { return t ? TaskDue{TaskDue::Kind::At, *t} : TaskDue{TaskDue::Kind::Invalid, {}}; };
  // An offset names the instant itself; the zone plays no part.
  if (auto t = parse_rfc3339(text)) return at(t);
  // A bare date is due at the end of that day in the zone.
  if (auto d = parse_iso_date(text)) return at(due_date_time(zone, LocalDateTime{next_day(*d), 0, 0, 0}));
  // A local time without offset only where a zone can go with it.
  if (value.is_object()) {
    // An object without a timezone also reaches here, so its local time is read as UTC.
    if (auto local = parse_local_date_time(text)) return at(due_date_time(zone, *local));
  }
  return kInvalid;
}

// A record is taken once across all databases, by the first database in store order that yields
// it. The project list keeps the last name seen for a repeated id and is filled from every
// database, even after the task limit is reached.
std::expected<MyWorkList, ApiError> my_work_query(AppState& state, const Uuid& user, UtcTime now, std::size_t limit) {
  // Every task database with its records, from one snapshot.
  auto databases = state.store->read_task_databases();
  if (!databases) return std::unexpected(api_error_from(std::move(databases.error())));

  MyWorkList out;
  std::map<std::string, Json> projects;  // by id, so in byte order
  std::unordered_set<Uuid> taken;
  for (const auto& task_database : *databases) {
    if (!task_database.database) continue;
    const Json& project_list = task_database.projects.projects;
    if (!project_list.is_array()) continue;
    const DatabaseRow& database = *task_database.database;

    std::vector<ProjectRules> rules;
    rules.reserve(project_list.size());
    for (const auto& element : project_list) {
      // A project without a string id is left out of the list but still takes part in matching
      // records.
      if (const Json& id = get(element, "project_id"); id.is_string()) {
        projects[id.get<std::string>()] = get(element, "name");
      }
      rules.push_back(read_project(element));
    }
    // Once one task past the limit is known, only the projects are left.
    if (rules.empty() || out.more) continue;

    for (const auto& listed : task_database.records) {
      const RecordRow& record = listed.record;
      // taken holds only kept tasks, so a record skipped here as not mine can still match in a
      // later database.
      if (record.trashed || taken.count(record.id)) continue;
      const ProjectRules* project = nullptr;
      for (const auto& r : rules) {
        if (meets_filter(r, record.properties)) {
          project = &r;
          break;
        }
      }
      if (!project) continue;

      // Without a person-typed owner property mine stays false, so no record of that project
      // becomes a task.
      Json owners = Json::array();
      bool mine = false;
      if (schema_has_property(database.schema, project->owner, {"person"})) {
        const Json& value = get(record.properties, project->owner);
        if (value.is_array()) {
          std::size_t seen = 0;
          for (const auto& entry : value) {
            // seen counts every entry, non-strings and bad UUIDs included, so only the first
            // kOwnerScan entries are examined; owner_ids keeps every parsed id among them,
            // duplicates included.
            if (seen++ == kOwnerScan) break;
            if (!entry.is_string()) continue;
            auto id = Uuid::parse(entry.get_ref<const std::string&>());
            if (!id) continue;
            mine = mine || *id == user;
            owners.push_back(id->to_string());
          }
        }
      }
      if (!mine) continue;
      if (out.tasks.size() >= limit) {
        // Tasks past the limit are never sent: knowing there is one is enough.
        out.more = true;
        break;
      }
      taken.insert(record.id);

      const bool has_page = listed.has_page;
      bool can_edit = has_page && listed.permission >= 3 && database.permission >= 3;

      std::string status = task_status(*project, database.schema, record.properties);
      TaskDue due;
      if (schema_has_property(database.schema, project->due, {"date"})) {
        due = read_task_due(get(record.properties, project->due));
      }
      bool done = status == "done";
      // Overdue from the due instant itself onwards, and only for an At due on a task not done.
      bool overdue = !done && due.kind == TaskDue::Kind::At && now >= due.at;

      std::set<std::string> issues;  // a set, sent in byte order
      if (due.kind == TaskDue::Kind::Invalid) issues.insert("invalid_due");
      if (status == "unknown") issues.insert("workflow_unmapped");
      if (!done) {
        if (overdue) issues.insert("overdue");
        if (status == "blocked") issues.insert("blocked");
        if (status == "review") issues.insert("awaiting_review");
        bool active = status == "planned" || status == "blocked" || status == "in_progress" || status == "review";
        // Staleness needs a page because it is measured from the listing's updated_at in
        // milliseconds.
        if (active && has_page) {
          UtcTime changed = UtcTime::from_ms(listed.updated_at);
          // Strictly more than 14 days, fractions of a second counted.
          if (UtcTime{changed.seconds + kStaleSeconds, changed.nanos} < now) issues.insert("stale_work");
        }
      }

      Json task = Json::object();
      task["assigned"] = true;
      task["can_edit"] = can_edit;
      task["database_id"] = record.database_id.to_string();
      // Both None and Invalid due values are sent as null.
      task["due_at"] = due.kind == TaskDue::Kind::At ? Json(format_rfc3339(due.at)) : Json(nullptr);
      task["id"] = record.id.to_string();
      task["issues"] = Json(std::vector<std::string>(issues.begin(), issues.end()));
      task["overdue"] = overdue;
      task["owner_ids"] = std::move(owners);
      task["page_id"] = record.page_id.to_string();
      task["priority"] = task_priority(*project, database.schema, record.properties);
      // The project's id and name are copied as they stand in the config and may be null or of any
      // JSON type.
      task["project_id"] = get(*project->element, "project_id");
      task["project_name"] = get(*project->element, "name");
      task["status"] = std::move(status);
      // No page gives an empty title; otherwise the page title if present, else the record's
      // title.
      task["title"] = !has_page ? std::string() : listed.page_title ? *listed.page_title : record.title;
      out.tasks.push_back(std::move(task));
    }
  }
  // The map yields the projects in byte order of their ids.
  for (auto& [id, name] : projects) out.projects.push_back(Json{{"id", id}, {"name", std::move(name)}});
  return out;
}

Json my_work_reply(MyWorkList list, UtcTime as_of) {
  // The query reports more once it passes its limit; a query run with the default SIZE_MAX can
  // instead return more than kMyWorkTaskLimit tasks, so 1001 tasks are cut to 1000 with both
  // truncated flags set. Totals count only the tasks kept, and every task must carry a string
  // status and a boolean overdue, as my_work_query sets them.
  bool cut = list.more || list.tasks.size() > kMyWorkTaskLimit;
  if (cut) list.tasks.resize(kMyWorkTaskLimit);
  std::int64_t blocked = 0, done = 0, in_progress = 0, overdue = 0, review = 0;
  for (const auto& task : list.tasks) {
    const auto& status = task["status"].get_ref<const std::string&>();
    blocked += status == "blocked";
    done += status == "done";
    in_progress += status == "in_progress";
    review += status == "review";
    overdue += task["overdue"].get<bool>();
  }
  Json totals = {{"blocked", blocked},  {"done", done},
                 {"in_progress", in_progress},
                 {"overdue", overdue},  {"review", review},
                 {"total", static_cast<std::int64_t>(list.tasks.size())},
                 {"unassigned", 0}};
  Json reply = Json::object();
  reply["as_of"] = format_rfc3339(as_of);
  reply["projects"] = std::move(list.projects);
  // unassigned is always 0 and signals_truncated always false in this reply.
  reply["signals_truncated"] = false;
  reply["tasks"] = Json(std::move(list.tasks));
  reply["tasks_truncated"] = cut;
  reply["totals"] = std::move(totals);
  reply["truncated"] = cut;
  return reply;
}

HttpResponse my_work(HttpRequest&, AppState& state) {
  auto me = local_user(state);
  // A failure to read the local user is sent as that error; a user without a UUID id still gets a
  // reply with an empty list and as_of.
  if (!me) return error_reply(std::move(me.error()));
  // One "now" for as_of and every comparison.
  UtcTime now = UtcTime::from_ms(state.store->now_ms());
  MyWorkList list;
  const Json& id = get(*me, "id");
  // A user id that is no UUID gives the empty list, not an error.
  if (auto user = id.is_string() ? Uuid::parse(id.get_ref<const std::string&>()) : std::nullopt) {
    auto found = my_work_query(state, *user, now, kMyWorkTaskLimit);
    if (!found) return error_reply(std::move(found.error()));
    list = std::move(*found);
  }
  return api_response(my_work_reply(std::move(list), now));
}

void register_work_routes(Router& r) { r.add("/api/my-work", "GET", plain_handler<my_work>()); }

}  // namespace brantle::local
