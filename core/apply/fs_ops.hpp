#pragma once
// The file-system steps of applying a draft. Every path is checked against the volume roots again right
// before the step; the step then reaches the checked entry from its root's descriptor through real
// folders only (beneath.hpp) and acts on (parent descriptor, name): the entry itself is never followed,
// and whatever is swapped on the way while it runs, nothing outside the root is touched. Nothing is
// ever overwritten.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/apply/beneath.hpp"
#include "core/db/db.hpp"
#include "core/security/allowlist.hpp"

namespace core::apply {

// Canonical roots of every volume row, in id order; InvalidArgument when there are none.
Result<std::vector<std::string>> canonical_volume_roots(Db& db);

// The entry form of the allow-list against canonical_volume_roots, and the volume the entry belongs to must
// be there: a root whose folder is missing (an unmounted disk) refuses with NotFound
// "volume root missing: {}".
Result<std::string> resolve_action_path(Db& db, std::string_view path);

// A checked entry: its resolved path, the canonical root that holds it, and the entry's parent as a
// path relative to that root plus its own name.
struct Place {
  std::string path;
  std::string root;
  std::string parent_rel;
  std::string name;
};

// resolve_action_path, then the refusal of the app's own folders (`holding`: also a folder holding one).
Result<Place> locate(Db& db, std::string_view path, const security::OwnFolders& own, bool holding);

// The parent folder of a place, opened beneath its root. A symbolic link or anything but a real folder
// on the way fails with its errno (ELOOP, ENOTDIR, ENOENT...).
Sys<Fd> open_parent(const Place& place);

// A change made on the disk that a volume's index may follow: `from` moved or renamed to `to`, or, with
// `from` empty, the folder `to` made. Both paths are the checked ones the step acted on.
struct DiskChange {
  std::string from;
  std::string to;
};

// Asked, for each volume whose root holds a path of the change, to bring that volume's index in step;
// answers true when the index now shows the change.
using IndexFollower = std::function<bool(const Volume&, const DiskChange&)>;

// Creates the folder with every missing parent; an existing folder is fine, anything else there is
// DestinationExists. Clears last_scan_at of the volume unless its index followed.
Status apply_mkdir(Db& db, std::string_view path, const security::OwnFolders& own = {},
                   const IndexFollower& follow = {});

// One rename that refuses an existing destination (RENAME_NOREPLACE); missing parents of the
// destination are created first; across file systems CrossDeviceMove, with no copy fallback. Clears
// last_scan_at of the volumes of both paths, except those whose index followed the move.
Status apply_rename_or_move(Db& db, std::string_view from, std::string_view to, const security::OwnFolders& own = {},
                            const IndexFollower& follow = {});

// After a change on the disk: every volume whose root is or holds one of its paths either follows it in
// its index or has its last_scan_at cleared, so that it shows as needing a rescan.
Status follow_or_mark(Db& db, const DiskChange& change, const IndexFollower& follow);

// Clears last_scan_at of the first volume (id order) whose root is the path or holds it.
Status mark_needs_rescan(Db& db, std::string_view path);

bool is_exdev(int errnum);

}  // namespace core::apply
