#pragma once
// The desktop core's command handlers as plain functions (the dispatcher extracts their arguments),
// and the conversions of engine records into answer records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db/types.hpp"
#include "core/hash/types.hpp"
#include "desktop/app/app.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/bridge/dispatch.hpp"
#include "desktop/bridge/records.hpp"

namespace desktop {

VolumeDto to_volume_dto(const core::Volume& v, bool has_index);
ChildRowDto to_child_row_dto(const core::ChildRow& r);
DupGroupDto to_dup_group_dto(const core::hash::DupGroup& g);
DupFileDto to_dup_file_dto(const core::hash::DupFile& f);

Outcome<VolumeDto> volume_add(const App& app, const AppState& state, const std::string& path);
Outcome<std::vector<VolumeDto>> volumes_list(const AppState& state);
// The index reads below answer kNoIndexMessage for a volume that has no index file yet.
// Thread: any (pool workers); they share the one cached query connection and run one at a time.
// A folder's children, cut at core::Db::children_limit rows without notice.
Outcome<FolderDto> query_children(const AppState& state, std::int64_t volume_id, std::optional<std::int64_t> parent_id);
// At most core::Db::search_limit_max rows, largest first; a query holding NUL answers no rows, an
// empty one is refused with the engine's InvalidArgument text.
Outcome<std::vector<ChildRowDto>> query_search(const AppState& state, std::int64_t volume_id, const std::string& q,
                                               std::optional<std::uint64_t> min_size);
// The volume's groups as the answer's JSON text (a list of DupGroupDto records), written as they are read.
Outcome<std::string> dup_list_json(const AppState& state, std::int64_t volume_id);
// A group's files as the answer's JSON text (a list of DupFileDto records), written as they are read.
Outcome<std::string> dup_group_files_json(const AppState& state, std::int64_t volume_id, std::int64_t group_id);

Outcome<void> scan_pause(AppState& state, const std::string& job_id);
Outcome<void> scan_resume(AppState& state, const std::string& job_id);
Outcome<void> scan_cancel(AppState& state, const std::string& job_id);
// scan_status and hash_status: either kind of job.
Outcome<JobStatus> job_status(AppState& state, const std::string& job_id);

// The draft commands (draft_commands.cpp).
void add_draft_commands(CommandTable& table);

}  // namespace desktop
