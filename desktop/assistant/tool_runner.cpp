/*
 * Turns one tool call of the model into one handler run and its answer into JSON or an error text.
 * `run_tool` checks the name, finds the handler in a fixed table and hands it an argument object.
 * Handlers that need a volume settle it from the arguments, the turn or the screen, then read that
 * volume's index or start a job on it. Rows become JSON through the small `*_row` functions while
 * the index is still held. The context carries what one call leaves for the next: the selected
 * volume and the id of the last stored draft.
 */
#include "desktop/assistant/tool_runner.hpp"

#include <climits>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "core/draft/store.hpp"
#include "core/hash/candidates.hpp"
#include "core/hash/groups.hpp"
#include "desktop/bridge/records.hpp"
#include "desktop/commands/draft_commands.hpp"
#include "desktop/indexes/data_layout.hpp"
#include "desktop/indexes/query_cache.hpp"
#include "desktop/jobs/job_start.hpp"

namespace desktop::assistant {

using util::json;
namespace draft = core::draft;

namespace {

template <class T>
using Out = std::expected<T, std::string>;

std::string required(const std::string& key) { return fmt::format("{} required", key); }

// Null means that the key is absent or `args` is no object; a key holding JSON null still gives a
// pointer. The pointer leads into `args`, so it must not outlive it.
const json* member(const json& args, const std::string& key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Takes the null of `member` as "no". The JSON library counts unsigned values as integers too, but
// 5.0 is a float and fails.
bool is_integer(const json* v) { return v && v->is_number_integer(); }

// Clamps rather than casts: 2^63 becomes INT64_MAX, where a plain cast would give a negative
// bound.
std::int64_t signed_bound(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

std::uint64_t unsigned_of(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// ---- rows ----

json volume_row(const core::Volume& v) {
  return json{{"id", v.id},
              {"root_path", v.root_path},
              {"label", util::or_null<json>(v.label)},
              {"last_scan_at", util::or_null<json>(v.last_scan_at)}};
}

// An unset `file_count` stays null, so the model can tell "not known" from a count of 0.
json child_row(const core::ChildRow& r) {
  return json{{"id", r.id},
              {"name", r.name},
              {"is_dir", r.is_dir},
              {"size", unsigned_of(r.size)},
              {"file_count", r.file_count ? json(unsigned_of(*r.file_count)) : json(nullptr)},
              {"path", r.path},
              {"counted_elsewhere", r.counted_elsewhere}};
}

// The count comes from the id list itself, so the two can't disagree.
json bucket_row(const core::hash::SizeBucket& b) {
  return json{{"size", unsigned_of(b.size)}, {"file_count", b.node_ids.size()}, {"node_ids", b.node_ids}};
}

json group_row(const core::hash::DupGroup& g) {
  return json{{"id", g.id},
              {"size", unsigned_of(g.size)},
              {"hash", g.hash},
              {"file_count", unsigned_of(g.file_count)},
              {"reclaimable", unsigned_of(g.reclaimable)}};
}

json dup_file_row(const core::hash::DupFile& f) {
  return json{{"node_id", f.node_id}, {"path", f.path}, {"mtime", f.mtime}, {"size", unsigned_of(f.size)}};
}

// The one-job object of the status tools.
json one_job(const JobStatus& s) {
  // `job_status_value` leaves out an absent error or message; here both keys are set in any case,
  // as null when there is nothing to say.
  json o = job_status_value(s);
  o["error"] = util::or_null<json>(s.error);
  o["message"] = util::or_null<json>(s.message);
  // A job still under way counts as ok, and so does a finished one, but an error text makes it
  // false whatever the state is.
  o["ok"] = !s.error && (is_active(s.state) || s.state == JobState::Done);
  return o;
}

template <class Row, class F>
json rows_of(const std::vector<Row>& rows, F to_row) {
  // Starting from an array makes an empty result read as [] and not as null.
  json out = json::array();
  for (const auto& r : rows) out.push_back(to_row(r));
  return out;
}

// ---- resolution ----

Out<std::int64_t> resolve_volume(const json& args, const ToolContext& ctx) {
  // The order is argument, then the turn's selection, then the screen. A `volume_id` that is no
  // integer, such as "3", counts as not given and falls through to the next source.
  if (const json* v = member(args, "volume_id"); is_integer(v)) return v->get<std::int64_t>();
  if (ctx.turn_volume) return *ctx.turn_volume;
  if (auto ui = ctx.ui_state.get().volume_id) return *ui;
  return std::unexpected(required("volume_id"));
}

// The mere presence of `parent_id` decides: {"parent_id": null} gives no folder even while the
// screen shows folder 42. That is how the model can leave the folder on screen; `arg_opt_i64`
// alone could not tell null from absent.
std::optional<std::int64_t> resolve_folder(const json& args, const ToolContext& ctx, std::int64_t volume) {
  if (member(args, "parent_id")) return arg_opt_i64(args, "parent_id");
  // One copy supplies both fields, so they belong to the same moment. The screen's folder counts
  // only if its volume is the one being asked about, which also covers a page that changed volume
  // after `resolve_volume` looked.
  const UiSnapshot ui = ctx.ui_state.get();
  return ui.volume_id == volume ? ui.parent_id : std::nullopt;
}

// An index read on the shared query connection, its rows turned into JSON under the same lock.
template <class Query>
ToolResult index_read(const ToolContext& ctx, std::int64_t volume, Query query) {
  auto r =
      with_volume_index(ctx.app_state.layout, volume, [&](core::Db& db) -> core::Result<json> { return query(db); });
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

// Shared tail of the row queries: a failed query keeps its own error, and both ways out have the
// type that `index_read` expects.
template <class Rows, class F>
core::Result<json> rows_or_error(Rows rows, F to_row) {
  if (!rows) return core::fail(rows.error());
  return rows_of(*rows, to_row);
}

// ---- handlers ----

ToolResult get_app_state(const json&, ToolContext& ctx) {
  return build_app_state_json(ctx.ui_state.get(), ctx.app_state, ctx.turn_volume);
}

ToolResult list_jobs(const json&, ToolContext& ctx) {
  std::vector<JobStatus> statuses;
  {
    // The lock covers only the copying of the statuses; sorting and building JSON run after it is
    // released.
    std::lock_guard lock(ctx.app_state.jobs.mutex);
    statuses = ctx.app_state.jobs.registry.list_statuses();
  }
  return recent_jobs_value(std::move(statuses));
}

ToolResult list_volumes(const json&, ToolContext& ctx) {
  auto reg = ctx.app_state.layout.open_registry();
  if (!reg) return std::unexpected(reg.error());
  auto volumes = reg->list_volumes();
  if (!volumes) return std::unexpected(volumes.error().text());
  return rows_of(*volumes, volume_row);
}

ToolResult select_volume(const json& args, ToolContext& ctx) {
  // No fallback to the turn or the screen here: the call exists to change the selection, so the id
  // has to be given.
  auto id = arg_i64(args, "volume_id");
  if (!id) return std::unexpected(id.error());
  auto reg = ctx.app_state.layout.open_registry();
  if (!reg) return std::unexpected(reg.error());
  auto volume = reg->get_volume(*id);
  if (!volume) return std::unexpected(volume.error().text());
  // Set only after the lookup succeeded, so a failed call leaves the earlier selection in place.
  // Later calls of the turn without a `volume_id` then use this volume ahead of the one on screen.
  ctx.turn_volume = volume->id;
  return json{{"volume_id", volume->id}, {"root_path", volume->root_path}};
}

ToolResult get_children(const json& args, ToolContext& ctx) {
  auto volume = resolve_volume(args, ctx);
  if (!volume) return std::unexpected(volume.error());
  // Must follow `resolve_volume`, since the screen's folder is compared with the volume found
  // there.
  const auto parent = resolve_folder(args, ctx, *volume);
  return index_read(ctx, *volume,
                    [&](core::Db& db) { return rows_or_error(db.get_children(*volume, parent), child_row); });
}

ToolResult search_nodes(const json& args, ToolContext& ctx) {
  auto volume = resolve_volume(args, ctx);
  if (!volume) return std::unexpected(volume.error());
  // `arg_str` also takes integers, so a model that sends 2024 without quotes searches for the text
  // "2024".
  auto q = arg_str(args, "q");
  if (!q) return std::unexpected(q.error());
  std::optional<std::int64_t> min_size;
  // Without a usable `min_size` the search gets no bound at all, unlike the duplicate tools, which
  // fall back to `kDefaultMinSize`.
  if (auto m = arg_opt_u64(args, "min_size")) min_size = signed_bound(*m);
  return index_read(ctx, *volume, [&](core::Db& db) {
    return rows_or_error(db.search_nodes(*volume, *q, min_size, kSearchLimit), child_row);
  });
}

ToolResult start_scan(const json& args, ToolContext& ctx) {
  auto volume = resolve_volume(args, ctx);
  if (!volume) return std::unexpected(volume.error());
  // Answers with the job id at once; the model follows the progress through `scan_status`.
  auto id = spawn_scan(*volume, ctx.app, ctx.app_state);
  if (!id) return std::unexpected(id.error());
  return json{{"job_id", *id}};
}

// Serves both `scan_status` and `dup_status`. The kind of job is not checked, so either tool finds
// a job by its id.
ToolResult job_status(const json& args, ToolContext& ctx) {
  std::lock_guard lock(ctx.app_state.jobs.mutex);
  auto& registry = ctx.app_state.jobs.registry;
  auto id = arg_job_id(args);
  // No readable id is not an error: the answer is then the list of recent jobs, a JSON array
  // instead of the one-job object.
  if (!id) return recent_jobs_value(registry.list_statuses());
  auto status = registry.status_of(*id);
  if (!status) return std::unexpected(fmt::format("unknown job {}", *id));
  return one_job(*status);
}

ToolResult find_duplicate_candidates(const json& args, ToolContext& ctx) {
  auto volume = resolve_volume(args, ctx);
  if (!volume) return std::unexpected(volume.error());
  // The default stands in only for an absent or non-integer value. An explicit 0 stays 0, and a
  // negative number also becomes 0, not the default.
  const std::int64_t min_size = signed_bound(arg_opt_u64(args, "min_size").value_or(kDefaultMinSize));
  return index_read(ctx, *volume, [&](core::Db& db) {
    return rows_or_error(core::hash::find_size_candidates(db, *volume, min_size), bucket_row);
  });
}

ToolResult start_hash(const json& args, ToolContext& ctx) {
  auto volume = resolve_volume(args, ctx);
  if (!volume) return std::unexpected(volume.error());
  // The job starter takes an unsigned size, so the value goes through without the clamp that the
  // index queries need.
  auto id = spawn_hash(*volume, arg_opt_u64(args, "min_size").value_or(kDefaultMinSize), ctx.app, ctx.app_state);
  if (!id) return std::unexpected(id.error());
  return json{{"job_id", *id}};
}

ToolResult list_duplicates(const json& args, ToolContext& ctx) {
  auto volume = resolve_volume(args, ctx);
  if (!volume) return std::unexpected(volume.error());
  return index_read(ctx, *volume,
                    [&](core::Db& db) { return rows_or_error(core::hash::list_dup_groups(db, *volume), group_row); });
}

ToolResult dup_group_files(const json& args, ToolContext& ctx) {
  auto volume = resolve_volume(args, ctx);
  if (!volume) return std::unexpected(volume.error());
  // The query below gets only the opened index and this id, so the id has to come from a
  // `list_duplicates` answer for the same volume.
  auto group = arg_i64(args, "group_id");
  if (!group) return std::unexpected(group.error());
  return index_read(ctx, *volume,
                    [&](core::Db& db) { return rows_or_error(core::hash::dup_group_files(db, *group), dup_file_row); });
}

ToolResult propose_draft(const json& args, ToolContext& ctx) {
  // An absent key is answered here; a value that is there but is no array gets its own text from
  // `parse_actions`.
  const json* value = member(args, "actions");
  if (!value) return std::unexpected(std::string("actions required"));
  // Parsing comes before storing, so one bad action refuses the whole proposal and no partial
  // draft is left behind.
  auto actions = parse_actions(*value);
  if (!actions) return std::unexpected(actions.error());
  // Stored as proposed, under the same checks as the page's drafts (the app's own folders refused):
  // only the user, in the draft dialog, can approve it.
  auto created = store_checked_draft(ctx.app_state, std::move(*actions));
  if (!created) return std::unexpected(created.error());
  // Reached only once the draft is stored. With several proposals in one turn the last one stored
  // wins, and the event below names a draft that already exists.
  ctx.turn_draft_id = created->id;
  ctx.app.emit(kDraftUpdatedEvent, to_json(DraftUpdatedEvent{created->id}));
  return json{{"draft_id", created->id},
              {"status", draft::status_text(created->status)},
              {"summary", created->summary},
              {"action_count", created->actions.size()}};
}

ToolResult explain_draft(const json& args, ToolContext& ctx) {
  auto id = arg_str(args, "draft_id");
  if (!id) return std::unexpected(id.error());
  // Drafts are read from the registry, not from a volume's index, so this tool needs no volume.
  auto reg = ctx.app_state.layout.open_registry();
  if (!reg) return std::unexpected(reg.error());
  auto got = draft::draft_get(*reg, *id);
  if (!got) return std::unexpected(got.error().text());
  // Gives the actions in full and in their stored order, where `propose_draft` answers only their
  // count.
  json actions = json::array();
  for (const auto& a : got->actions) actions.push_back(draft::to_json_value(a));
  return json{{"id", got->id},
              {"status", draft::status_text(got->status)},
              {"summary", got->summary},
              {"actions", std::move(actions)}};
}

using Handler = ToolResult (*)(const json&, ToolContext&);

// Built once, on first use. A tool needs an entry here and the consent of `tool_permitted`; with
// only one of the two, `run_tool` answers that it is denied.
const std::unordered_map<std::string, Handler>& handlers() {
  static const std::unordered_map<std::string, Handler> table = {
      {"get_app_state", get_app_state},
      {"list_jobs", list_jobs},
      {"list_volumes", list_volumes},
      {"select_volume", select_volume},
      {"get_children", get_children},
      {"search_nodes", search_nodes},
      {"start_scan", start_scan},
      {"scan_status", job_status},
      {"find_duplicate_candidates", find_duplicate_candidates},
      {"start_hash", start_hash},
      {"dup_status", job_status},
      {"list_duplicates", list_duplicates},
      {"dup_group_files", dup_group_files},
      {"propose_draft", propose_draft},
      {"explain_draft", explain_draft},
  };
  return table;
}

// The index in the text counts from 0, so a first action without a source reads "actions[0]: from
// required". A value that is no string gives the same text as a missing one.
Out<std::string> req_str(const json& element, const char* key, std::size_t index) {
  if (auto it = element.find(key); it != element.end() && it->is_string()) return it->get<std::string>();
  return std::unexpected(fmt::format("actions[{}]: {} required", index, key));
}

Out<draft::Action> parse_action(const json& e, std::size_t i) {
  // An element that is no object, such as a bare string, is reported as having no kind.
  const json* kind = e.is_object() ? member(e, "kind") : nullptr;
  if (!kind || !kind->is_string()) return std::unexpected(fmt::format("actions[{}]: missing kind", i));
  const std::string& k = kind->get_ref<const std::string&>();
  if (k == "move" || k == "rename") {
    auto from = req_str(e, "from", i);
    if (!from) return std::unexpected(from.error());
    auto to = req_str(e, "to", i);
    if (!to) return std::unexpected(to.error());
    // Both kinds carry the same two paths; only the type of the action tells them apart later.
    if (k == "move") return draft::Move{std::move(*from), std::move(*to)};
    return draft::Rename{std::move(*from), std::move(*to)};
  }
  if (k == "trash") {
    const json* path = member(e, "path");
    if (!path || !path->is_string()) return std::unexpected(fmt::format("actions[{}]: path required", i));
    const json* bytes = member(e, "bytes");
    // Asks for a non-negative integer. The second test is for a value held as signed though it is
    // not below zero. -1, 12.5 and "10" are refused, whereas `arg_opt_u64` would read -1 as 0.
    const bool ok =
        bytes && (bytes->is_number_unsigned() || (bytes->is_number_integer() && bytes->get<std::int64_t>() >= 0));
    if (!ok) return std::unexpected(fmt::format("actions[{}]: bytes required", i));
    return draft::Trash{path->get<std::string>(), bytes->get<std::uint64_t>()};
  }
  if (k == "mkdir") {
    auto path = req_str(e, "path", i);
    if (!path) return std::unexpected(path.error());
    return draft::Mkdir{std::move(*path)};
  }
  // Names the kind it was given, so that the model can correct its own spelling.
  return std::unexpected(fmt::format("actions[{}]: unknown kind {}", i, k));
}

}  // namespace

std::expected<std::int64_t, std::string> arg_i64(const json& args, const std::string& key) {
  if (const json* v = member(args, key); is_integer(v)) return v->get<std::int64_t>();
  return std::unexpected(required(key));
}

std::expected<std::string, std::string> arg_str(const json& args, const std::string& key) {
  const json* v = member(args, key);
  if (v && v->is_string()) return v->get<std::string>();
  // Unsigned has to be tried first, because the signed test also accepts unsigned values:
  // 18446744073709551615 read as signed would come out as "-1".
  if (v && v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  if (v && v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  return std::unexpected(required(key));
}

std::optional<std::int64_t> arg_opt_i64(const json& args, const std::string& key) {
  if (const json* v = member(args, key); is_integer(v)) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> arg_opt_u64(const json& args, const std::string& key) {
  const json* v = member(args, key);
  if (!is_integer(v)) return std::nullopt;
  // Read as unsigned directly, so sizes above INT64_MAX survive; only values held as signed go
  // through `unsigned_of`.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  return unsigned_of(v->get<std::int64_t>());
}

std::optional<std::string> arg_job_id(const json& args) {
  // A `job_id` of the wrong type doesn't end the search: `jobId` is still tried.
  if (auto id = arg_str(args, "job_id")) return *id;
  if (auto id = arg_str(args, "jobId")) return *id;
  return std::nullopt;
}

std::expected<std::vector<draft::Action>, std::string> parse_actions(const json& value) {
  if (!value.is_array()) return std::unexpected(std::string("actions must be an array"));
  std::vector<draft::Action> out;
  out.reserve(value.size());
  // Stops at the first bad element and returns its text, so the model hears of one mistake at a
  // time. An empty array passes and gives an empty list.
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto a = parse_action(value[i], i);
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

std::expected<std::string, std::string> spawn_scan(std::int64_t volume_id, const App& app, AppState& state) {
  // A model asking again (or thousands of times in one answer) gets the job already under way.
  return start_scan_job(app, state, ScanStart{volume_id, true, false, true});
}

std::expected<std::string, std::string> spawn_hash(std::int64_t volume_id, std::uint64_t min_size, const App& app,
                                                   AppState& state) {
  return start_hash_job(app, state, HashStart{volume_id, min_size, false, kHashNeedsIndexMessage, true});
}

ToolResult run_tool(const llm::ToolCall& call, ToolContext& ctx) {
  // Permission is asked before the lookup, and a permitted name without a handler gets the same
  // text as a forbidden one.
  if (!tool_permitted(call.name)) return std::unexpected(tool_denied_text(call.name));
  auto it = handlers().find(call.name);
  if (it == handlers().end()) return std::unexpected(tool_denied_text(call.name));
  static const json kNoArgs = json::object();
  // Arguments that are null, an array or a string are replaced by an empty object, so each handler
  // just sees absent keys. Tools without required arguments still work then, the others answer
  // "... required". `kNoArgs` is a constant, so neither side of the choice is copied.
  auto result = it->second(call.arguments.is_object() ? call.arguments : kNoArgs, ctx);
  // A write the data folder's disk refused reads as the page says it, not as SQLite does.
  if (!result)
    if (auto text = storage_refusal_text(ctx.app.data_dir(), result.error())) return std::unexpected(std::move(*text));
  return result;
}

}  // namespace desktop::assistant
