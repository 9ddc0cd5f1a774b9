// The desktop core's commands: volumes, index queries, duplicates, scan and hash jobs, drafts.
#include <climits>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "core/hash/groups.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/bridge/dispatch.hpp"
#include "desktop/commands/command_support.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/indexes/query_cache.hpp"
#include "desktop/jobs/job_start.hpp"
#include "desktop/telemetry/telemetry.hpp"
#include "util/text.hpp"

namespace desktop {

namespace {

std::uint64_t unsigned_of(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

std::int64_t signed_bound(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

}  // namespace

VolumeDto to_volume_dto(const core::Volume& v, bool has_index) {
  return {v.id, v.root_path, v.label, v.last_scan_at, has_index, true};
}

namespace {

// The volume's record with its index's own mark of a scan cut short; an index that cannot be read
// counts as complete, and its reads answer the fault.
VolumeDto volume_dto_of(const AppState& state, const core::Volume& v) {
  const auto path = state.layout.volume_index_path(v.id);
  VolumeDto dto = to_volume_dto(v, is_existing_regular_file(path));
  // On a disk that takes no writes every connection holds the registry alone, and a read of the mark
  // opens it again per volume, each open waiting out SQLite's timeout: the mark is then not read.
  if (dto.has_index && storage_block(state.layout.data_dir) == StorageBlock::None) {
    auto complete = run_with_volume_index_at(v.id, path, [&](core::Db& db) { return db.volume_scan_complete(v.id); });
    dto.index_complete = !complete || *complete;
  }
  return dto;
}

}  // namespace

ChildRowDto to_child_row_dto(const core::ChildRow& r) {
  return {r.id,
          r.name,
          r.is_dir,
          unsigned_of(r.size),
          r.file_count ? std::optional<std::uint64_t>(unsigned_of(*r.file_count)) : std::nullopt,
          r.path,
          r.counted_elsewhere};
}

DupGroupDto to_dup_group_dto(const core::hash::DupGroup& g) {
  return {g.id, unsigned_of(g.size), g.hash, unsigned_of(g.file_count), unsigned_of(g.reclaimable)};
}

DupFileDto to_dup_file_dto(const core::hash::DupFile& f) { return {f.node_id, f.path, f.mtime, unsigned_of(f.size)}; }

// ---- volumes ----

Outcome<VolumeDto> volume_add(const App& app, const AppState& state, const std::string& path) {
  // The system calls below would stop at the NUL and register a shorter path than the one given.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(core::Error::invalid_argument("path contains NUL").text());
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(fmt::format("canonicalize {}: {}", path, util::io_error_text(errno)));
  std::string canonical(resolved);
  std::free(resolved);
  if (!std::filesystem::is_directory(canonical)) return std::unexpected(fmt::format("not a directory: {}", canonical));
  if (!util::valid_utf8(canonical)) return std::unexpected(std::string("path is not valid UTF-8"));
  auto reg = state.layout.open_registry();
  if (!reg) return std::unexpected(reg.error());
  auto found = reg->find_volume_by_path(canonical);
  if (!found) return std::unexpected(found.error().text());
  if (*found) {
    reg = std::unexpected(std::string());  // closed before its index is read, as in volumes_list
    return volume_dto_of(state, **found);
  }
  auto id = reg->insert_volume(canonical);
  if (!id) return std::unexpected(id.error().text());
  // A registry made anew hands out the ids of the old one again: an index left under this id is
  // another folder's, kept aside and never shown.
  const auto leftover = state.layout.volume_index_path(*id);
  if (std::error_code ec;
      std::filesystem::symlink_status(leftover, ec).type() != std::filesystem::file_type::not_found && !ec)
    invalidate_volume_query_cache_and(*id, [&] { set_aside_index(leftover, "an index left by another folder"); });
  auto volume = reg->get_volume(*id);
  if (!volume) return std::unexpected(volume.error().text());
  telemetry::track(app, "folder-added", {{"volume", volume_kind(canonical)}});
  return to_volume_dto(*volume, false);
}

Outcome<std::vector<VolumeDto>> volumes_list(const AppState& state) {
  // The registry is closed before the indexes are read: a read may open it again, and on a full disk
  // this connection holds it exclusively, so that open would wait out SQLite's timeout per volume.
  auto rows = [&]() -> Outcome<std::vector<core::Volume>> {
    auto reg = state.layout.open_registry();
    if (!reg) return std::unexpected(reg.error());
    auto listed = reg->list_volumes();
    if (!listed) return std::unexpected(listed.error().text());
    return std::move(*listed);
  }();
  if (!rows) return std::unexpected(rows.error());
  std::vector<VolumeDto> out;
  out.reserve(rows->size());
  for (const auto& v : *rows) out.push_back(volume_dto_of(state, v));
  return out;
}

// ---- index reads, on the shared query connection ----

Outcome<FolderDto> query_children(const AppState& state, std::int64_t volume_id,
                                  std::optional<std::int64_t> parent_id) {
  const auto path = state.layout.volume_index_path(volume_id);
  if (!is_existing_regular_file(path)) return std::unexpected(no_index_text(path));
  return run_with_volume_index_at(volume_id, path, [&](core::Db& db) -> core::Result<FolderDto> {
    auto folder = db.list_folder(volume_id, parent_id);
    if (!folder) return core::fail(folder.error());
    FolderDto out;
    out.rows.reserve(folder->rows.size());
    for (const auto& r : folder->rows) out.rows.push_back(to_child_row_dto(r));
    out.entries = unsigned_of(folder->entries);
    if (folder->size) out.size = unsigned_of(*folder->size);
    auto complete = db.volume_scan_complete(volume_id);
    if (!complete) return core::fail(complete.error());
    out.complete = *complete;
    return out;
  });
}

Outcome<std::vector<ChildRowDto>> query_search(const AppState& state, std::int64_t volume_id, const std::string& q,
                                               std::optional<std::uint64_t> min_size) {
  const auto path = state.layout.volume_index_path(volume_id);
  if (!is_existing_regular_file(path)) return std::unexpected(no_index_text(path));
  // No name holds a NUL, and SQLite's LIKE would stop at it and match every name.
  if (q.find('\0') != std::string::npos) return std::vector<ChildRowDto>{};
  std::optional<std::int64_t> bound;
  if (min_size) bound = signed_bound(*min_size);
  return run_with_volume_index_at(volume_id, path, [&](core::Db& db) -> core::Result<std::vector<ChildRowDto>> {
    auto rows = db.search_nodes(volume_id, q, bound, 500);
    if (!rows) return core::fail(rows.error());
    std::vector<ChildRowDto> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(to_child_row_dto(r));
    return out;
  });
}

Outcome<std::string> dup_list_json(const AppState& state, std::int64_t volume_id) {
  // The answer's text is written as the groups are read: a list of every group held as records, then
  // as JSON values, then as text, took about 800 bytes a group, a quarter of a gigabyte on a volume of
  // a few hundred thousand groups, for an answer of 130 bytes a group.
  return run_with_volume_index_at(
      volume_id, state.layout.volume_index_path(volume_id), [&](core::Db& db) -> core::Result<std::string> {
        std::string out = "[";
        auto listed = core::hash::each_dup_group(db, volume_id, [&](const core::hash::DupGroup& g) {
          if (out.size() > 1) out += ',';
          fmt::format_to(std::back_inserter(out),
                         "{{\"id\":{},\"size\":{},\"hash\":{},\"file_count\":{},"
                         "\"reclaimable\":{}}}",
                         g.id, unsigned_of(g.size), util::dump(util::json(g.hash)), unsigned_of(g.file_count),
                         unsigned_of(g.reclaimable));
        });
        if (!listed) return core::fail(listed.error());
        out += ']';
        return out;
      });
}

Outcome<std::string> dup_group_files_json(const AppState& state, std::int64_t volume_id, std::int64_t group_id) {
  // Written as the files are read, like the list of groups: the group of every empty file of a volume
  // may hold hundreds of thousands of files, and records, then JSON values, then the text of each held
  // several times the answer's size.
  return run_with_volume_index_at(
      volume_id, state.layout.volume_index_path(volume_id), [&](core::Db& db) -> core::Result<std::string> {
        // The text is reserved once, from its first files and the group's count, instead of grown by
        // doubling: each growth held the old text and its copy at once, twice the answer at the last one.
        // Room reserved and not written is never touched, so it costs no memory; twice the first files'
        // share, since they are the newest and their paths may be shorter than the rest (at 9/8 the
        // 720,000 empty files of a large volume still outgrew it once, by 170 MB).
        std::int64_t expected = 0;
        if (auto st = db.prepare("SELECT file_count FROM dup_groups WHERE id = ?1")) {
          st->bind(1, group_id);
          if (auto row = st->step(); row && *row) expected = std::min<std::int64_t>(st->col_i64(0), 1 << 24);
        }
        constexpr std::int64_t sampled = 256;
        std::int64_t written = 0;
        std::string out = "[";
        auto listed = core::hash::each_dup_group_file(db, group_id, [&](const core::hash::DupFile& f) -> core::Status {
          if (out.size() > 1) out += ',';
          fmt::format_to(std::back_inserter(out), "{{\"node_id\":{},\"path\":{},\"mtime\":{},\"size\":{}}}", f.node_id,
                         util::dump(util::json(f.path)), util::dump(util::json(f.mtime)), unsigned_of(f.size));
          if (++written == sampled && expected > sampled) {
            const auto each = out.size() / static_cast<std::size_t>(sampled);
            out.reserve(out.size() + each * static_cast<std::size_t>(expected - sampled) * 2 + 4096);
          }
          return {};
        });
        if (!listed) return core::fail(listed.error());
        out += ']';
        return out;
      });
}

// ---- jobs ----

namespace {

// Looks the job up under the registry lock and runs fn(handle) still under it.
template <class F>
Outcome<void> with_job(AppState& state, const std::string& job_id, F&& fn) {
  std::lock_guard lock(state.jobs.mutex);
  auto handle = state.jobs.registry.get(job_id);
  if (!handle) return std::unexpected(fmt::format("unknown job {}", job_id));
  fn(*handle);
  return {};
}

void flip_state(const JobHandle& h, JobState from, JobState to) {
  std::lock_guard lock(h.status->mutex);
  if (h.status->value.state == from) h.status->value.state = to;
}

}  // namespace

Outcome<void> scan_pause(AppState& state, const std::string& job_id) {
  return with_job(state, job_id, [](const JobHandle& h) {
    h.pause.pause();
    flip_state(h, JobState::Running, JobState::Paused);
  });
}

Outcome<void> scan_resume(AppState& state, const std::string& job_id) {
  return with_job(state, job_id, [](const JobHandle& h) {
    h.pause.resume();
    flip_state(h, JobState::Paused, JobState::Running);
  });
}

Outcome<void> scan_cancel(AppState& state, const std::string& job_id) {
  return with_job(state, job_id, [](const JobHandle& h) {
    h.cancel.cancel();
    h.pause.resume();
  });
}

Outcome<JobStatus> job_status(AppState& state, const std::string& job_id) {
  std::lock_guard lock(state.jobs.mutex);
  auto status = state.jobs.registry.status_of(job_id);
  if (!status) return std::unexpected(fmt::format("unknown job {}", job_id));
  return *status;
}

// ---- the table ----

void add_core_commands(CommandTable& table) {
  auto sync = [&](const char* name, CommandRun run) { table[name] = Command{std::move(run), false, {}, false}; };
  auto async = [&](const char* name, CommandRun run) {
    table[name] = Command{std::move(run), true, fmt::format("{} join", name), false};
  };

  // The engine's version, not the application's.
  sync("core_version", [](App&, const Args&) -> Outcome<std::string> { return answer_json("0.1.0"); });

  // What start-up found and the page shows once as notifications.
  sync("app_notices", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    util::ordered_json out = util::ordered_json::array();
    for (const auto& n : state->notices) out.push_back({{"id", n.id}, {"title", n.title}, {"body", n.body}});
    return answer_json(out);
  });
  sync("volumes_list", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_of(volumes_list(*state));
  });
  sync("volume_add", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(path, a.text("path"));
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_of(volume_add(app, *state, path));
  });
  sync("volume_remove", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(id, a.i64("id"));
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_of(state->layout.remove_volume_completely(id));
  });
  async("query_children", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(volume_id, a.i64("volumeId"));
    VARNHOLME_TAKE(parent_id, a.opt_i64("parentId"));
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_of(query_children(*state, volume_id, parent_id));
  });
  async("query_search", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(volume_id, a.i64("volumeId"));
    VARNHOLME_TAKE(q, a.text("q"));
    VARNHOLME_TAKE(min_size, a.opt_u64("minSize"));
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_of(query_search(*state, volume_id, q, min_size));
  });
  sync("scan_start", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(volume_id, a.i64("volumeId"));
    VARNHOLME_TAKE(include_hidden, a.opt_bool("includeHidden"));
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    auto id = start_scan_job(app, *state, ScanStart{volume_id, include_hidden.value_or(true), true, false});
    if (!id) return std::unexpected(id.error());
    return answer_json(*id);
  });
  sync("scan_pause", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(job_id, a.text("jobId"));
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_of(scan_pause(*state, job_id));
  });
  sync("scan_resume", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(job_id, a.text("jobId"));
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_of(scan_resume(*state, job_id));
  });
  sync("scan_cancel", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(job_id, a.text("jobId"));
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_of(scan_cancel(*state, job_id));
  });
  for (const char* name : {"scan_status", "hash_status"}) {
    sync(name, [](App& app, const Args& a) -> Outcome<std::string> {
      VARNHOLME_TAKE(job_id, a.text("jobId"));
      VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
      return answer_of(job_status(*state, job_id));
    });
  }
  sync("hash_start", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(volume_id, a.i64("volumeId"));
    VARNHOLME_TAKE(min_size, a.u64("minSize"));
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    HashStart request;
    request.volume_id = volume_id;
    request.min_size = min_size;
    auto id = start_hash_job(app, *state, request);
    if (!id) return std::unexpected(id.error());
    return answer_json(*id);
  });
  async("dup_list", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(volume_id, a.i64("volumeId"));
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return dup_list_json(*state, volume_id);
  });
  async("dup_group_files", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(volume_id, a.i64("volumeId"));
    VARNHOLME_TAKE(group_id, a.i64("groupId"));
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return dup_group_files_json(*state, volume_id, group_id);
  });
  add_draft_commands(table);
}

}  // namespace desktop
