#pragma once
// Other names of a trashed item. A folder reached through a followed link is indexed a second time
// under the link's name, so a trashed file can stay in the index, and in a duplicate group, under a
// name that now leads nowhere; a user "keeping" that name would trash the last real copy.
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"

namespace core::apply {

// The path with every symbolic link on it resolved, as far as the disk still shows them: a component
// that does not exist (any more) is kept as it is, so a link whose target went to the Trash still
// resolves to where the target was. At most 40 links are followed; further ones stay unresolved.
std::string resolve_links(std::string_view path);

// The contents (size, SHA-256 digest) of hashed files.
using ContentKeys = std::set<std::pair<std::int64_t, std::string>>;

// The hashed files of the volume with one of the given contents whose path (root joined with the
// node's relative path), with its links resolved, is one of the trashed paths or lies under one. A
// name through a link holds what the trashed file held, so only the files of the trashed contents are
// looked at, each through the digest index: the cost follows what was trashed, not the index. The
// trashed paths are resolved paths. Ids ascending. Errors: those of the reads.
Result<std::vector<std::int64_t>> grouped_names_of_trashed(Db& db, std::int64_t volume_id, std::string_view root,
                                                           const ContentKeys& contents,
                                                           std::span<const std::string> trashed_paths);

}  // namespace core::apply
