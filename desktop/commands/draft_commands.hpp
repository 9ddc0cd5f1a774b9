#pragma once
// Draft commands and the conversions between the engine's drafts and the answer records.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/apply/apply.hpp"
#include "core/apply/index_owed.hpp"
#include "core/draft/store.hpp"
#include "desktop/app/app.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/bridge/records.hpp"
#include "desktop/indexes/read_hold.hpp"
#include "desktop/indexes/volume_lock.hpp"

namespace desktop {

core::draft::Action from_action_dto(const ActionDto& a);
ActionDto to_action_dto(const core::draft::Action& a);
DraftDto to_draft_dto(const core::draft::Draft& d);
ApplyReportDto to_apply_report_dto(const core::apply::ApplyReport& r);

// The app's own folders, which no draft may touch: the data folder, and the config and cache folders
// of the same name ($XDG_CONFIG_HOME, $XDG_CACHE_HOME, else ~/.config and ~/.cache).
std::vector<std::string> own_folders(const AppState& state);

// Stores the actions as a proposed draft after the engine's checks: not empty, every path strictly
// under a registered volume's root, none in or over the app's own folders. The one way a draft is
// made, by the page (draft_create) and by the assistant (propose_draft). Errors: the registry's
// text, the engine's display texts.
Outcome<core::draft::Draft> store_checked_draft(const AppState& state, std::vector<core::draft::Action> actions);

Outcome<DraftDto> draft_create(const App& app, const AppState& state, const std::vector<ActionDto>& actions);
Outcome<std::vector<DraftDto>> draft_list(const AppState& state);
// With each trash action's index_bytes filled from the volume indexes (fill_index_bytes).
Outcome<DraftDto> draft_get(const AppState& state, const std::string& id);
Outcome<void> draft_approve(const App& app, const AppState& state, const std::string& id);
Outcome<void> draft_reject(const App& app, const AppState& state, const std::string& id);
// Applies on the registry; each trashed item leaves its volume's own index (and that volume's cached
// query connection is dropped) right after its action, before the next one. One application runs at a
// time. Thread: a worker's; it blocks while the disk work runs.
Outcome<ApplyReportDto> draft_apply(const App& app, const AppState& state, const std::string& id);

// What start-up holds until the clean-up below has settled each volume: its index reads wait, and a
// job started meanwhile waits for its lock. The locks are let go on the thread that took them.
struct StartHold {
  std::map<std::int64_t, IndexReadHold> reads;
  std::map<std::int64_t, VolumeLock> locks;
};

// Holds every volume's index when the last run may have left something owed (a stored row, or a draft
// left approved); otherwise nothing. Cheap: a few registry reads. Thread: the clean-up's, before any
// command can come.
StartHold hold_indexes_for_start(const AppState& state);

// After start: what the last run owed the indexes (rows stored with its trashes, and trashes of
// applications cut short before their outcome was on record) is done, each volume's rows are cleared
// and its hold let go; the info files such an application left in the Trash without an item are
// removed. Each trashed path costs a few look-ups in its volume's index. Thread: any; setup_app_state
// runs it on one of its own.
void reconcile_interrupted_applies(const AppState& state, StartHold hold = {});

// Settles owed changes on their volumes' indexes and clears their rows: at once for a free volume;
// for one a job holds, by the job when it lets go. Thread: any.
void settle_owed(const DataLayout& layout, std::vector<core::apply::OwedChange> owed);

// Brings the volume's own index in step with a move, rename or new folder; true when it now shows it.
// False without an index, while a job holds it, or where the index cannot tell what a scan would find.
bool follow_in_index(const AppState& state, const core::Volume& volume, const core::apply::DiskChange& change);

}  // namespace desktop
