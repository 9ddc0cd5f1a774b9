// The draft commands: create, read, approve, reject and apply cleanup drafts on the registry.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <span>
#include <utility>
#include <variant>

#include "core/apply/apply.hpp"
#include "core/apply/index_sync.hpp"
#include "core/draft/store.hpp"
#include "core/security/allowlist.hpp"
#include "desktop/commands/command_support.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/draft_commands.hpp"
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
  return to_draft_dto(*draft);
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

// Removes the trashed entries from one volume's index. Runs with the volume's lock held.
void clean_volume_index(const std::filesystem::path& index_path, std::int64_t volume_id,
                        const std::vector<std::string>& paths) {
  if (!is_existing_regular_file(index_path)) return;
  if (auto db = core::Db::open(index_path); db && db->migrate()) {
    // The items are in the Trash whatever the index says; a failed clean-up leaves stale rows only.
    if (auto s = core::apply::sync_index_after_trash(*db, std::span<const std::string>(paths)); !s)
      fmt::print(stderr, "varnholme: index of volume {} not cleaned after trashing: {}\n", volume_id, s.error().text());
  }
  invalidate_volume_query_cache(volume_id);
}

}  // namespace

void clean_index_after_trash(const AppState& state, core::Db& registry, const std::vector<std::string>& trashed_paths) {
  auto volumes = registry.list_volumes();
  if (!volumes) return;
  // A path goes to every volume that holds it (volumes may nest); each volume's index is cleaned once.
  std::vector<std::pair<const core::Volume*, std::vector<std::string>>> by_volume;
  for (const auto& path : trashed_paths) {
    for (const auto& v : *volumes) {
      bool holds = core::security::is_path_strictly_under_root(path, v.root_path);
      if (!holds) {
        if (auto canon = core::security::canonical_path(v.root_path)) {
          holds = core::security::is_path_strictly_under_root(path, *canon);
        }
      }
      if (!holds) continue;
      auto it = std::find_if(by_volume.begin(), by_volume.end(), [&](const auto& e) { return e.first == &v; });
      if (it == by_volume.end()) it = by_volume.insert(by_volume.end(), {&v, {}});
      it->second.push_back(path);
    }
  }
  for (const auto& [volume, paths] : by_volume) {
    const auto index_path = state.layout.volume_index_path(volume->id);
    // A job that holds the volume runs the clean-up when it lets go, after its own writes, rather than
    // the main thread waiting for the job's length.
    auto clean = [index_path, id = volume->id, paths = paths] { clean_volume_index(index_path, id, paths); };
    if (auto held = VolumeLock::try_acquire_or_hand_over(index_path, clean)) clean();
  }
}

Outcome<ApplyReportDto> draft_apply(const App& app, const AppState& state, const std::string& id) {
  // One application at a time: two calls for one draft would both find its actions not yet done.
  static std::mutex applying;
  std::lock_guard one_at_a_time(applying);
  auto reg = state.layout.open_registry();
  if (!reg) return std::unexpected(reg.error());
  // The registry holds no nodes: each trashed item leaves the volume's own index as soon as it is in
  // the Trash, so that an application cut short leaves no trashed file in a duplicate list. That
  // clean-up is the whole follow-up, and its cost follows the item, not the index.
  auto report = core::apply::apply_draft(*reg, id, own_folders(state), [&](const std::string& trashed) {
    clean_index_after_trash(state, *reg, {trashed});
  });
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

void reconcile_interrupted_applies(const AppState& state) {
  auto reg = state.layout.open_registry();
  if (!reg) return;
  auto trashed = core::apply::interrupted_trashes(*reg);
  if (!trashed) {
    fmt::print(stderr, "varnholme: interrupted applications not checked: {}\n", trashed.error().text());
    return;
  }
  if (!trashed->empty()) clean_index_after_trash(state, *reg, *trashed);
}

void add_draft_commands(CommandTable& table) {
  auto sync = [&](const char* name, std::function<Outcome<std::string>(App&, const Args&)> run) {
    table[name] = Command{std::move(run), false, {}, false};
  };
  sync("draft_list", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_of(draft_list(*state));
  });
  sync("draft_get", [](App& app, const Args& a) -> Outcome<std::string> {
    VARNHOLME_TAKE(id, a.text("id"));
    VARNHOLME_TAKE(state, a.state<AppState>(app, "state"));
    return answer_of(draft_get(*state, id));
  });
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
