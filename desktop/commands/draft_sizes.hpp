#pragma once
// What a draft's trash actions send to the Trash as the volume indexes count it, for the draft dialog:
// a proposed draft carries the model's own byte figure, which may be anything.
#include "core/db/db.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/bridge/records.hpp"

namespace desktop {

// Sets `index_bytes` of every trash action of `draft` whose path a volume's index holds: a folder's
// total, a file's size, as the items view shows them (after a cut scan, what that scan counted). A
// path no registered volume holds, a volume without an index file, a name the index does not have and
// a failed read all leave it null. Reads the registry's volumes and each index on the shared query
// connection; a look-up costs one indexed read per component of the path.
// Thread: any; it waits for the shared query connection.
void fill_index_bytes(const AppState& state, core::Db& registry, DraftDto& draft);

}  // namespace desktop
