// The draft commands: create, read, approve, reject and apply cleanup drafts on the registry.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <variant>

#include "core/apply/apply.hpp"
#include "core/apply/index_follow.hpp"
#include "core/apply/index_owed.hpp"
#include "core/apply/index_sync.hpp"
#include "core/apply/step_hook.hpp"
#include "core/draft/store.hpp"
#include "desktop/commands/command_support.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/draft_commands.hpp"
#include "desktop/commands/draft_sizes.hpp"
#include "desktop/indexes/query_cache.hpp"
#include "desktop/indexes/volume_lock.hpp"
#include "desktop/telemetry/telemetry.hpp"

namespace desktop {

core::draft::Action from_action_dto(const ActionDto& a) {
  switch (a.kind) {
    case ActionKind::Trash:
      return core::draft::Trash{a.path, a.bytes};
    case ActionKind::Move:
      return core::draft::Move{a.from, a.to};
    case ActionKind::Rename:
      return core::draft::Rename{a.from, a.to};
    case ActionKind::Mkdir:
      return core::draft::Mkdir{a.path};
  }
  return core::draft::Mkdir{a.path};
}

ActionDto to_action_dto(const core::draft::Action& a) {
  return std::visit(
      [](const auto& v) -> ActionDto {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, core::draft::Trash>)
          return ActionDto::trash(v.path, v.bytes);
        else if constexpr (std::is_same_v<T, core::draft::Move>)
          return ActionDto::move(v.from, v.to);
        else if constexpr (std::is_same_v<T, core::draft::Rename>)
          return ActionDto::rename(v.from, v.to);
        else
          return ActionDto::mkdir(v.path);
      },
      a);
}

DraftDto to_draft_dto(const core::draft::Draft& d) {
  DraftDto out;
  out.id = d.id;
  out.status = std::string(core::draft::status_text(d.status));
  for (const auto& a : d.actions) out.actions.push_back(to_action_dto(a));
  if (!d.summary.empty()) out.summary = d.summary;
  return out;
}

ApplyReportDto to_apply_report_dto(const core::apply::ApplyReport& r) {
  ApplyReportDto out;
  out.ok = r.ok;
  for (const auto& x : r.results) out.results.push_back({static_cast<std::uint64_t>(x.action_index), x.ok, x.error});
  return out;
}

std::vector<std::string> own_folders(const AppState& state) {
  const std::filesystem::path& data = state.layout.data_dir;
  const std::filesystem::path name = data.filename();
  auto xdg = [](const char* var, const char* fallback) -> std::filesystem::path {
    const char* set = std::getenv(var);
    if (set && *set == '/') return set;
    const char* home = std::getenv("HOME");
    return home && *home == '/' ? std::filesystem::path(home) / fallback : std::filesystem::path();
  };
  std::vector<std::string> out = {data.string()};
  for (const auto& base : {xdg("XDG_CONFIG_HOME", ".config"), xdg("XDG_CACHE_HOME", ".cache")})
    if (!base.empty() && !name.empty()) out.push_back((base / name).string());
  return out;
}

namespace {

void draft_updated(const App& app, const std::string& id) {
  app.emit(kDraftUpdatedEvent, to_json(DraftUpdatedEvent{id}));
}

}  // namespace

Outcome<core::draft::Draft> store_checked_draft(const AppState& state, std::vector<core::draft::Action> actions) {
  auto reg = state.layout.open_registry();
  if (!reg) return std::unexpected(reg.error());
  auto volumes = reg->list_volumes();
  if (!volumes) return std::unexpected(volumes.error().text());
  std::vector<std::string> roots;
  for (const auto& v : *volumes) roots.push_back(v.root_path);
  auto draft = core::draft::draft_create(*reg, std::move(actions), roots, own_folders(state));
  if (!draft) return std::unexpected(draft.error().text());
  return std::move(*draft);
}

Outcome<DraftDto> draft_create(const App& app, const AppState& state, const std::vector<ActionDto>& actions) {
  std::uint64_t trash = 0;
  std::vector<core::draft::Action> in;
  for (const auto& a : actions) {
    if (a.kind == ActionKind::Trash) ++trash;
    in.push_back(from_action_dto(a));
  }
  auto draft = store_checked_draft(state, std::move(in));
  if (!draft) return std::unexpected(draft.error());
  DraftDto dto = to_draft_dto(*draft);
  telemetry::track(app, "draft-created",
                   {{"actions", telemetry::count_bucket(actions.size())}, {"trash", telemetry::count_bucket(trash)}});
  draft_updated(app, dto.id);
  return dto;
}

Outcome<std::vector<DraftDto>> draft_list(const AppState& state) {
  auto reg = state.layout.open_registry();
  if (!reg) return std::unexpected(reg.error());
  auto drafts = core::draft::draft_list(*reg);
  if (!drafts) return std::unexpected(drafts.error().text());
  std::vector<DraftDto> out;
  for (const auto& d : *drafts) out.push_back(to_draft_dto(d));
  return out;
}

Outcome<DraftDto> draft_get(const AppState& state, const std::string& id) {
  auto reg = state.layout.open_registry();
  if (!reg) return std::unexpected(reg.error());
  auto draft = core::draft::draft_get(*reg, id);
  if (!draft) return std::unexpected(draft.error().text());
  DraftDto dto = to_draft_dto(*draft);
  fill_index_bytes(state, *reg, dto);
  return dto;
}

Outcome<void> draft_approve(const App& app, const AppState& state, const std::string& id) {
  auto reg = state.layout.open_registry();
  if (!reg) return std::unexpected(reg.error());
  if (auto s = core::draft::draft_approve(*reg, id); !s) return std::unexpected(s.error().text());
  telemetry::track(app, "draft-approved", {});
  draft_updated(app, id);
  return {};
}

Outcome<void> draft_reject(const App& app, const AppState& state, const std::string& id) {
  auto reg = state.layout.open_registry();
  if (!reg) return std::unexpected(reg.error());
  if (auto s = core::draft::draft_reject(*reg, id); !s) return std::unexpected(s.error().text());
  telemetry::track(app, "draft-rejected", {});
  draft_updated(app, id);
  return {};
}

namespace {

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes the trashed entries from one volume's index. Runs with the volume's lock held. False when
// the index could not be cleaned (its owed rows then stay for the next start).
bool clean_volume_index(const std::filesystem::path& index_path, std::int64_t volume_id,
                        const std::vector<std::string>& paths) {
  if (!is_existing_regular_file(index_path)) return true;
  bool cleaned = paths.empty();
  if (!cleaned) {
    auto db = core::Db::open(index_path);
    if (auto m = db ? db->migrate() : core::Status(core::fail(db.error())); !m) {
      fmt::print(stderr, "varnholme: index of volume {} not cleaned after trashing: {}\n", volume_id, m.error().text());
    } else if (auto s = core::apply::sync_index_after_trash(*db, std::span<const std::string>(paths)); !s) {
      // The items are in the Trash whatever the index says.
      fmt::print(stderr, "varnholme: index of volume {} not cleaned after trashing: {}\n", volume_id, s.error().text());
    } else {
      cleaned = true;
    }
  }
  invalidate_volume_query_cache(volume_id);
  return cleaned;
}

// Brings one volume's index in step with what it owes and clears the rows. Runs with the volume's
// lock held. A trashed path that is there again is a new entry the index may rightly hold.
void settle_volume(const DataLayout& layout, std::int64_t volume_id, const std::vector<core::apply::OwedChange>& owed) {
  std::vector<std::string> gone;
  std::vector<std::int64_t> ids;
  for (const auto& c : owed) {
    if (c.kind == core::apply::kOwedTrash && !lexists(c.path)) gone.push_back(c.path);
    ids.push_back(c.id);
  }
  if (!clean_volume_index(layout.volume_index_path(volume_id), volume_id, gone)) return;
  if (std::none_of(ids.begin(), ids.end(), [](std::int64_t id) { return id != 0; })) return;
  auto reg = layout.open_registry();
  if (!reg) {
    fmt::print(stderr, "varnholme: settled index changes of volume {} not cleared: {}\n", volume_id, reg.error());
    return;
  }
  if (auto s = core::apply::clear_owed(*reg, ids); !s)
    fmt::print(stderr, "varnholme: settled index changes of volume {} not cleared: {}\n", volume_id, s.error().text());
}

using OwedByVolume = std::map<std::int64_t, std::vector<core::apply::OwedChange>>;

OwedByVolume by_volume(std::vector<core::apply::OwedChange> owed) {
  OwedByVolume out;
  for (auto& c : owed) out[c.volume_id].push_back(std::move(c));
  return out;
}

}  // namespace

void settle_owed(const DataLayout& layout, std::vector<core::apply::OwedChange> owed) {
  for (auto& [volume_id, changes] : by_volume(std::move(owed))) {
    // A job that holds the volume settles it when it lets go, after its own writes, rather than the
    // caller waiting for the job's length; the rows keep it on record until then.
    auto settle = [layout, id = volume_id, changes = changes] { settle_volume(layout, id, changes); };
    if (auto held = VolumeLock::try_acquire_or_hand_over(layout.volume_index_path(volume_id), settle)) settle();
  }
}

bool follow_in_index(const AppState& state, const core::Volume& volume, const core::apply::DiskChange& change) {
  const auto index_path = state.layout.volume_index_path(volume.id);
  if (!is_existing_regular_file(index_path)) return false;
  // A job holding the index may be writing one that replaces it: the volume is marked for a rescan
  // instead of the main thread waiting for the job.
  auto held = VolumeLock::try_acquire(index_path);
  if (!held) return false;
  core::Result<bool> followed = false;
  if (auto db = core::Db::open(index_path); db && db->migrate()) {
    followed = change.from.empty() ? core::apply::follow_mkdir(*db, change.to)
                                   : core::apply::follow_move(*db, change.from, change.to);
    if (!followed)
      fmt::print(stderr, "varnholme: index of volume {} did not follow {} → {}: {}\n", volume.id, change.from,
                 change.to, followed.error().text());
  }
  invalidate_volume_query_cache(volume.id);
  return followed && *followed;
}

Outcome<ApplyReportDto> draft_apply(const App& app, const AppState& state, const std::string& id) {
  // One application at a time: two calls for one draft would both find its actions not yet done.
  static std::mutex applying;
  std::lock_guard one_at_a_time(applying);
  auto reg = state.layout.open_registry();
  if (!reg) return std::unexpected(reg.error());
  // The registry holds no nodes: each trashed item leaves the volume's own index as soon as it is in
  // the Trash, so that an application cut short leaves no trashed file in a duplicate list. What the
  // index owes is on record with the action's outcome until then.
  auto report = core::apply::apply_draft(
      *reg, id, own_folders(state),
      [&](const std::string& trashed) {
        auto owed = core::apply::owed_changes(*reg, trashed);
        if (!owed) {
          fmt::print(stderr, "varnholme: index changes owed after trashing {} not read: {}\n", trashed,
                     owed.error().text());
          return;
        }
        settle_owed(state.layout, std::move(*owed));
      },
      // A move, rename or new folder is followed in the index of each volume it touches, so that the
      // sizes shown stay true; a volume whose index cannot follow is marked as needing a rescan.
      [&](const core::Volume& v, const core::apply::DiskChange& c) { return follow_in_index(state, v, c); });
  if (!report) {
    telemetry::track(app, "draft-applied", {{"result", "error"}});
    return std::unexpected(report.error().text());
  }
  std::uint64_t failed = 0;
  for (const auto& r : report->results) failed += r.ok ? 0 : 1;
  telemetry::track(app, "draft-applied",
                   {{"result", failed == 0 ? "ok" : "failed"},
                    {"actions", telemetry::count_bucket(report->results.size())},
                    {"failed", telemetry::count_bucket(failed)}});
  draft_updated(app, id);
  return to_apply_report_dto(*report);
}

StartHold hold_indexes_for_start(const AppState& state) {
  StartHold hold;
  auto reg = state.layout.open_registry();
  if (!reg) return hold;
  // Nothing can be owed without a stored row or a draft left approved: most starts hold nothing.
  auto owed = core::apply::owed_changes(*reg);
  auto approved = reg->query_i64("SELECT EXISTS (SELECT 1 FROM drafts WHERE status = 'approved')");
  if (owed && owed->empty() && approved && *approved == 0) return hold;
  auto volumes = reg->list_volumes();
  if (!volumes) return hold;
  for (const auto& v : *volumes) {
    const auto index_path = state.layout.volume_index_path(v.id);
    hold.reads.emplace(v.id, index_path);
    // No job runs yet; one started meanwhile waits for the lock and so for the clean-up.
    if (auto lock = VolumeLock::try_acquire(index_path)) hold.locks.emplace(v.id, std::move(*lock));
  }
  return hold;
}

void reconcile_interrupted_applies(const AppState& state, StartHold hold) {
  auto reg = state.layout.open_registry();
  if (!reg) return;
  std::vector<core::apply::OwedChange> owed;
  // Applications cut short before their outcome was on record: their trashes are found on the disk.
  if (auto trashed = core::apply::interrupted_trashes(*reg); !trashed) {
    fmt::print(stderr, "varnholme: interrupted applications not checked: {}\n", trashed.error().text());
  } else {
    for (const auto& path : *trashed)
      if (auto found = core::apply::trash_owed_to_volumes(*reg, path))
        owed.insert(owed.end(), found->begin(), found->end());
  }
  if (auto stored = core::apply::owed_changes(*reg); !stored) {
    fmt::print(stderr, "varnholme: index changes owed by the last run not read: {}\n", stored.error().text());
  } else {
    owed.insert(owed.end(), stored->begin(), stored->end());
  }
  OwedByVolume grouped = by_volume(std::move(owed));
  // Each volume's lock goes before its reads: work handed to the lock meanwhile runs first.
  auto let_go = [&](std::int64_t volume_id) {
    if (auto lock = hold.locks.find(volume_id); lock != hold.locks.end()) lock->second.release();
    if (auto reads = hold.reads.find(volume_id); reads != hold.reads.end()) reads->second.release();
  };
  for (const auto& [volume_id, reads] : hold.reads)
    if (!grouped.contains(volume_id)) let_go(volume_id);
  for (auto& [volume_id, changes] : grouped) {
    core::apply::step_reached("owed-settling");
    if (hold.locks.contains(volume_id))
      settle_volume(state.layout, volume_id, changes);
    else
      settle_owed(state.layout, std::move(changes));
    let_go(volume_id);
  }
}

void add_draft_commands(CommandTable& table) {
  auto sync = [&](const char* name, std::function<Outcome<std::string>(App&, const Args&)> run) {
    table[name] = Command{std::move(run), false, {}, false};
  };
  sync("draft_list", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_of(draft_list(*state));
  });
  // It reads the volume indexes for the trash actions' sizes: off the main thread, like every index read.
  table["draft_get"] = Command{[](App& app, const Args& a) -> Outcome<std::string> {
                                 VARNHOLME_TAKE(id, a.text("id"));
                                 VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
                                 return answer_of(draft_get(*state, id));
                               },
                               true, "draft_get join"};
  sync("draft_create", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(actions, a.actions("actions"));
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_of(draft_create(app, *state, actions));
  });
  sync("draft_approve", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(id, a.text("id"));
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_of(draft_approve(app, *state, id));
  });
  sync("draft_reject", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(id, a.text("id"));
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_of(draft_reject(app, *state, id));
  });
  // The disk work of a whole draft runs on the worker pool: the window stays responsive meanwhile.
  table["draft_apply"] = Command{[](App& app, const Args& a) -> Outcome<std::string> {
                                   VARNHOLME_TAKE(id, a.text("id"));
                                   VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
                                   return answer_of(draft_apply(app, *state, id));
                                 },
                                 true, "draft_apply join"};
}

}  // namespace desktop
