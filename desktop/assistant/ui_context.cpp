/*
 * Keeps the latest picture of what the page shows and renders it, together with the jobs, for the
 * model. Page JSON is read strictly into a `UiSnapshot`, merged over the stored one by
 * `ui_context_set` and kept behind a mutex, from which readers take copies. `build_app_state_json`
 * joins such a copy with the job registry's statuses. The page's side uses camelCase keys and the
 * model's side snake_case ones, so a new field has to be added to both. Job lists are put in order
 * by the number at the end of the job id.
 */
#include "desktop/assistant/ui_context.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "desktop/bridge/args.hpp"
#include "llm/tools.hpp"

namespace desktop::assistant {

using util::json;
using util::ordered_json;

// Goes to the model as `hint` in each app state. It speaks of fields by the names that `ui_value`
// writes, so renaming one there means changing this text too.
const char* const kAppStateHint =
    "If ui.index_open is true, the user already opened the last scan index — treat ui.volume_path / breadcrumb / "
    "visible_rows as what is on screen. Prefer ui.volume_id for tools. Call get_children to verify; do not ask menu "
    "questions about whether the index is open.";

namespace {

template <class T>
using Read = std::expected<T, std::string>;

// Null reads as an empty optional and is a success; a value of the wrong type is still an error
// and does not turn into "none".
template <class T, class F>
Read<std::optional<T>> read_optional(const json& v, F read) {
  if (v.is_null()) return std::optional<T>{};
  auto r = read(v);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}

// One element that is no string fails the whole list.
Read<std::vector<std::string>> read_strings(const json& v) {
  if (!v.is_array()) return std::unexpected(reason_invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    auto s = as_string(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Reads a record given as an object (by key, unknown keys ignored) or as an array (by position).
// `fields` names the keys in declaration order; `set` stores field i from a value.
template <class Set>
std::optional<std::string> read_record(const json& v, const char* type_name, std::initializer_list<const char*> fields,
                                       Set set) {
  if (v.is_object()) {
    std::size_t i = 0;
    // The counter moves on for missing keys too, so it stays in step with the case numbers in
    // `set`. A missing key leaves its field at the default, while a key holding null does reach
    // `set`.
    for (const char* key : fields) {
      if (auto it = v.find(key); it != v.end()) {
        if (auto why = set(i, *it)) return why;
      }
      ++i;
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    // A shorter array is fine and leaves the remaining fields at their defaults: [7, "docs"] sets
    // only `id` and `name` of a row. One element too many is an error.
    if (v.size() > fields.size()) return reason_invalid_length(v.size(), "fewer elements in array");
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto why = set(i, v[i])) return why;
    }
    return std::nullopt;
  }
  return reason_invalid_type(v, std::string("struct ") + type_name);
}

// Stores a read value into `out`, or answers the reason.
template <class T>
std::optional<std::string> assign(T& out, Read<T> r) {
  // On failure `out` keeps its old value. The field and the reader must have exactly the same
  // type, or the call doesn't compile, so no number is narrowed silently here.
  if (!r) return r.error();
  out = std::move(*r);
  return std::nullopt;
}

Read<UiChildRow> read_row(const json& v) {
  UiChildRow row;
  auto why = read_record(v, "UiChildRow", {"id", "name", "isDir", "size", "fileCount"},
                         [&](std::size_t i, const json& f) -> std::optional<std::string> {
                           // The case numbers are positions in the key list above. Both must
                           // change together, and a new last field needs its own case, since
                           // `default` takes whatever comes after 3.
                           switch (i) {
                             case 0:
                               return assign(row.id, as_i64(f));
                             case 1:
                               return assign(row.name, as_string(f));
                             case 2:
                               return assign(row.is_dir, as_bool(f));
                             case 3:
                               return assign(row.size, as_u64(f));
                             default:
                               return assign(row.file_count, read_optional<std::uint64_t>(f, as_u64));
                           }
                         });
  if (why) return std::unexpected(*why);
  return row;
}

Read<std::vector<UiChildRow>> read_rows(const json& v) {
  if (!v.is_array()) return std::unexpected(reason_invalid_type(v, "a sequence"));
  std::vector<UiChildRow> out;
  for (const auto& e : v) {
    auto r = read_row(e);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Takes the digits after the last dash: "scan-10" gives 10. Without a dash, without digits behind
// it, or with a number too large for 64 bits the result is 0, so such ids sort as the oldest.
std::uint64_t job_number(const std::string& id) {
  const auto dash = id.rfind('-');
  std::uint64_t n = 0;
  if (dash == std::string::npos) return 0;
  std::from_chars(id.data() + dash + 1, id.data() + id.size(), n);
  return n;
}

json row_value(const UiChildRow& r) {
  return json{{"file_count", util::or_null<json>(r.file_count)},
              {"id", r.id},
              {"is_dir", r.is_dir},
              {"name", r.name},
              {"size", r.size}};
}

json ui_value(const UiSnapshot& s) {
  json rows = json::array();
  // Only the first rows are shown, but `visible_row_count` below holds the full number, so the
  // model can see that some are left out.
  const std::size_t shown = std::min(s.visible_rows.size(), kMaxVisibleRowsShown);
  for (std::size_t i = 0; i < shown; ++i) rows.push_back(row_value(s.visible_rows[i]));
  // `index_open` is worked out here and not sent by the page: it needs both a volume and an index,
  // so a chosen volume that has none gives false.
  return json{{"breadcrumb", s.breadcrumb},
              {"has_index", s.has_index},
              {"hash_job_id", util::or_null<json>(s.hash_job_id)},
              {"index_open", s.volume_id.has_value() && s.has_index},
              {"nav", s.nav},
              {"parent_id", util::or_null<json>(s.parent_id)},
              {"scan_job_id", util::or_null<json>(s.scan_job_id)},
              {"scanning", s.scanning},
              {"visible_row_count", s.visible_rows.size()},
              {"visible_rows", std::move(rows)},
              {"volume_id", util::or_null<json>(s.volume_id)},
              {"volume_path", util::or_null<json>(s.volume_path)}};
}

}  // namespace

// One bad field refuses the whole snapshot, so the caller never gets a half-read one. Absent
// fields pass and keep their defaults.
std::expected<UiSnapshot, std::string> read_ui_snapshot(const json& value) {
  UiSnapshot s;
  auto why = read_record(value, "UiSnapshot",
                         {"nav", "volumeId", "volumePath", "parentId", "breadcrumb", "scanJobId", "hashJobId",
                          "scanning", "hasIndex", "visibleRows"},
                         [&](std::size_t i, const json& f) -> std::optional<std::string> {
                           // As in `read_row`, the numbers follow the order of the key list, and
                           // `default` stands for `visibleRows`.
                           switch (i) {
                             case 0:
                               return assign(s.nav, as_string(f));
                             case 1:
                               return assign(s.volume_id, read_optional<std::int64_t>(f, as_i64));
                             case 2:
                               return assign(s.volume_path, read_optional<std::string>(f, as_string));
                             case 3:
                               return assign(s.parent_id, read_optional<std::int64_t>(f, as_i64));
                             case 4:
                               return assign(s.breadcrumb, read_strings(f));
                             case 5:
                               return assign(s.scan_job_id, read_optional<std::string>(f, as_string));
                             case 6:
                               return assign(s.hash_job_id, read_optional<std::string>(f, as_string));
                             case 7:
                               return assign(s.scanning, as_bool(f));
                             case 8:
                               return assign(s.has_index, as_bool(f));
                             default:
                               return assign(s.visible_rows, read_rows(f));
                           }
                         });
  if (why) return std::unexpected(*why);
  return s;
}

// Writes the keys that `read_ui_snapshot` reads, in the same order, so the two have to change
// together. Unlike `ui_value` it writes out all rows.
ordered_json to_json(const UiSnapshot& s) {
  ordered_json rows = ordered_json::array();
  for (const auto& r : s.visible_rows) {
    ordered_json row = ordered_json::object();
    row["id"] = r.id;
    row["name"] = r.name;
    row["isDir"] = r.is_dir;
    row["size"] = r.size;
    row["fileCount"] = util::or_null<ordered_json>(r.file_count);
    rows.push_back(std::move(row));
  }
  ordered_json o = ordered_json::object();
  o["nav"] = s.nav;
  o["volumeId"] = util::or_null<ordered_json>(s.volume_id);
  o["volumePath"] = util::or_null<ordered_json>(s.volume_path);
  o["parentId"] = util::or_null<ordered_json>(s.parent_id);
  o["breadcrumb"] = s.breadcrumb;
  o["scanJobId"] = util::or_null<ordered_json>(s.scan_job_id);
  o["hashJobId"] = util::or_null<ordered_json>(s.hash_job_id);
  o["scanning"] = s.scanning;
  o["hasIndex"] = s.has_index;
  o["visibleRows"] = std::move(rows);
  return o;
}

// Hands out a copy, so the caller works on one consistent state without holding the lock.
UiSnapshot UiContextState::get() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

void UiContextState::store(UiSnapshot snapshot) {
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(snapshot);
}

// `nav` and `parent_id` are deliberately not asked about: an update with nothing but these does
// not count as a view, and its `parent_id` is then dropped by `ui_context_set`.
bool carries_view(const UiSnapshot& in) {
  return in.volume_id || in.volume_path || !in.breadcrumb.empty() || in.scanning || in.scan_job_id || in.hash_job_id ||
         in.has_index || !in.visible_rows.empty();
}

UiSnapshot ui_context_set(UiSnapshot incoming, UiContextState& state) {
  UiSnapshot merged = state.get();
  // An empty `nav` means "unchanged" and doesn't clear the stored one.
  if (!incoming.nav.empty()) merged.nav = std::move(incoming.nav);
  // The view is replaced as a whole or not at all. An update with only `nav` keeps the volume and
  // rows already stored; one with a new volume also takes over its empty fields, so no breadcrumb
  // or job id of the old volume stays beside it.
  if (carries_view(incoming)) {
    merged.volume_id = incoming.volume_id;
    merged.volume_path = std::move(incoming.volume_path);
    merged.parent_id = incoming.parent_id;
    merged.breadcrumb = std::move(incoming.breadcrumb);
    merged.scan_job_id = std::move(incoming.scan_job_id);
    merged.hash_job_id = std::move(incoming.hash_job_id);
    merged.scanning = incoming.scanning;
    merged.has_index = incoming.has_index;
    merged.visible_rows = std::move(incoming.visible_rows);
  }
  state.store(merged);
  return merged;
}

std::vector<JobStatus> newest_jobs(std::vector<JobStatus> statuses, std::size_t cap) {
  // By number first: as text, scan-10 sorts before scan-9 and a cap would cut the newest.
  std::stable_sort(statuses.begin(), statuses.end(), [](const JobStatus& a, const JobStatus& b) {
    // Equal numbers, as with ids of different kinds, are ordered by their text, so the result
    // doesn't depend on the order in which they came.
    const auto na = job_number(a.id), nb = job_number(b.id);
    return na != nb ? na < nb : a.id < b.id;
  });
  // The order is oldest first, so the cut is made at the front: 53 statuses with a cap of 50 lose
  // the first 3, and the newest stays last.
  if (statuses.size() > cap) statuses.erase(statuses.begin(), statuses.end() - static_cast<std::ptrdiff_t>(cap));
  return statuses;
}

json job_status_value(const JobStatus& s) {
  json o = json::object();
  if (s.error) o["error"] = *s.error;
  o["id"] = s.id;
  if (s.message) o["message"] = *s.message;
  // JSON has no NaN or infinity, so a progress value like that is given as null, the same as an
  // unknown one.
  const bool finite = s.pct && std::isfinite(*s.pct);
  o["pct"] = finite ? json(static_cast<double>(*s.pct)) : json(nullptr);
  o["state"] = job_state_text(s.state);
  o["volume_id"] = util::or_null<json>(s.volume_id);
  return o;
}

json recent_jobs_value(std::vector<JobStatus> statuses) {
  // Counted before the list is moved away. With 53 jobs and a cap of 50 the marker says that 3
  // were left out; with 50 or fewer there is none.
  const std::size_t all = statuses.size();
  json out = json::array();
  for (const auto& s : newest_jobs(std::move(statuses), kRecentJobsCap)) out.push_back(job_status_value(s));
  if (all > out.size()) out.push_back(llm::truncation_marker(all - out.size()));
  return out;
}

json build_app_state_json(const UiSnapshot& snapshot, AppState& app_state,
                          std::optional<std::int64_t> chat_session_volume_id) {
  std::vector<JobStatus> all;
  {
    // Held only for the copy, so that building the JSON doesn't keep the jobs waiting.
    std::lock_guard lock(app_state.jobs.mutex);
    all = app_state.jobs.registry.list_statuses();
  }
  const std::size_t count = all.size();
  // With its own size as the cap nothing is cut; the call only sorts.
  all = newest_jobs(std::move(all), count);
  // Taken from the uncut list, so a long-running job still shows here after newer ones have pushed
  // it out of `recent_jobs`. A recent active job appears in both lists.
  json active = json::array();
  for (const auto& s : all)
    if (is_active(s.state)) active.push_back(job_status_value(s));
  // Gives the list away, so this has to come after the loop over the active jobs.
  json recent = recent_jobs_value(std::move(all));
  return json{{"active_jobs", std::move(active)},
              {"chat_session_volume_id", util::or_null<json>(chat_session_volume_id)},
              {"hint", kAppStateHint},
              {"recent_jobs", std::move(recent)},
              {"ui", ui_value(snapshot)}};
}

}  // namespace desktop::assistant
