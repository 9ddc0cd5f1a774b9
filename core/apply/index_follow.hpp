#pragma once
// Keeps an index in step with the disk after a move, a rename or a new folder, so that it reads what a
// new scan would find: the moved entry keeps its node (and with it its digests and duplicate groups)
// under its new parent and name, the folders above its old place lose its share and those above the
// new place gain it, and a new folder is an empty folder node. Which name of a hard-linked file carries
// its bytes depends on where the names lie, so it is settled again for the files that moved.
// Thread: the caller's, on the index's own connection. No file is touched here.
#include <string_view>

#include "core/db/db.hpp"

namespace core::apply {

// After `from` was moved or renamed to `to` on the disk (both absolute and checked, as the apply
// resolved them). True when the index now shows the move. False, with the index unchanged, where it
// cannot tell what a scan would find: the index lacks the entry or already holds the destination, a
// folder on the way holds entries it never saw, a new name is one a scan may pass over (hidden or
// skipped), the two paths lie in different volumes, or the disk no longer shows the move.
Result<bool> follow_move(Db& db, std::string_view from, std::string_view to);

// After the folder `path` was made, with any missing folders above it. True when the index now holds
// it (also when it held it already); false, with the index unchanged, on the same grounds as a move.
Result<bool> follow_mkdir(Db& db, std::string_view path);

}  // namespace core::apply
