#pragma once
// Duplicate groups: built from the stored digests, listed, and opened into their files.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "core/hash/types.hpp"

namespace core::hash {

inline constexpr std::string_view algo_sha256 = "sha256";

// One (size, digest) pair and the number of files that share it.
struct DigestCount {
  std::int64_t size = 0;
  std::string hex;
  std::int64_t count = 0;
};

// size × (count − 1), kept inside the signed 64-bit range: what keeping one copy frees.
std::int64_t reclaimable_of(std::int64_t size, std::int64_t count);

// Inserts the given groups in the given order, one statement each, reclaimable computed; the first
// error ends it (rows inserted before stay).
Status insert_dup_groups(Db& db, std::int64_t volume_id, const std::vector<DigestCount>& groups);

// Inserts one group per (size, digest) held by two files or more. Old groups are not deleted here:
// callers delete first.
Status rebuild_dup_groups(Db& db, std::int64_t volume_id);

// Largest reclaimable first, ties by larger size.
Result<std::vector<DupGroup>> list_dup_groups(Db& db, std::int64_t volume_id);
// The same groups handed to fn one at a time, none kept.
Status each_dup_group(Db& db, std::int64_t volume_id, const std::function<void(const DupGroup&)>& fn);

// The group's files as the index holds them now: newest first, files without a time last, ties by id.
Result<std::vector<DupFile>> dup_group_files(Db& db, std::int64_t group_id);
// The same files handed to fn one at a time, none kept; an error from fn ends the walk with that error.
Status each_dup_group_file(Db& db, std::int64_t group_id, const std::function<Status(const DupFile&)>& fn);

// The volume root joined with a relative path.
std::string abs_path(std::string_view root, std::string_view rel_path);

}  // namespace core::hash
