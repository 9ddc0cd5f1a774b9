#pragma once
// Size buckets: the files of a volume that share their size with at least one other file.
#include <cstdint>
#include <vector>

#include "core/db/db.hpp"
#include "core/hash/types.hpp"

namespace core::candidates {

// Buckets ascending by size, ids ascending within each. Only files of at least min_size bytes take
// part (inclusive); directories never do.
Result<std::vector<SizeBucket>> find_size_candidates(Db& db, std::int64_t volume_id, std::int64_t min_size);

}  // namespace core::candidates
