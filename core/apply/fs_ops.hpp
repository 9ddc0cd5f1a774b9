#pragma once
// The file-system steps of applying a draft. Every path is checked against the volume roots again right
// before the step, and the step works on the checked path: the parent resolved, the entry itself never
// followed. Nothing is ever overwritten.
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"

namespace core::fs_ops {

// Canonical roots of every volume row, in id order; InvalidArgument when there are none.
Result<std::vector<std::string>> volume_root_bufs(Db& db);

// The entry form of the allow-list against volume_root_bufs, and the volume the entry belongs to must
// be there: a root whose folder is missing (an unmounted disk) refuses with NotFound
// "volume root missing: {}".
Result<std::string> resolve_action_path(Db& db, std::string_view path);

// Creates the folder with every missing parent; an existing folder is fine, anything else there is
// DestinationExists. Clears the volume's last_scan_at.
Status apply_mkdir(Db& db, std::string_view path);

// One rename that refuses an existing destination (RENAME_NOREPLACE); missing parents of the
// destination are created first; across file systems CrossDeviceMove, with no copy fallback. Clears
// last_scan_at of the volumes of both paths.
Status apply_rename_or_move(Db& db, std::string_view from, std::string_view to);

// Clears last_scan_at of the first volume (id order) whose root is the path or holds it.
Status mark_needs_rescan(Db& db, std::string_view path);

bool is_exdev(int errnum);

}  // namespace core::fs_ops
