#pragma once
// Size buckets: the files of a volume that share their size with at least one other file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "core/hash/types.hpp"

namespace core::hash {

// Buckets ascending by size, ids ascending within each. Only files of at least min_size bytes take
// part (inclusive); directories never do.
Result<std::vector<SizeBucket>> find_size_candidates(Db& db, std::int64_t volume_id, std::int64_t min_size);

// A candidate's own row, so that a hashing run needs no lookup per file to rebuild its path.
struct CandidateRow {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::int64_t> parent_id;
};

// The same buckets, with the rows of their files in bucket order (read in two passes over the table
// rather than through the size index: the same result, far fewer page reads on a large index).
Result<std::vector<SizeBucket>> find_size_candidates_with_rows(Db& db, std::int64_t volume_id, std::int64_t min_size,
                                                               std::vector<CandidateRow>& rows);

// Every candidate of a run as its id alone, in bucket order (sizes ascending, ids ascending within a
// size), with the buckets as spans of that list: 8 bytes a candidate, so that millions of them can be
// planned before any is read. The same buckets as find_size_candidates, read in one snapshot.
struct CandidatePlan {
  struct Bucket {
    std::int64_t size = 0;
    std::size_t begin = 0, end = 0;  // in `ids`
    std::size_t count() const { return end - begin; }
  };
  std::vector<std::int64_t> ids;
  std::vector<Bucket> buckets;
  std::uint64_t rows_seen = 0;  // nodes of at least the minimum size, files and folders
  // In the order of `ids`, when the run is small enough to be read whole (see keep_rows_up_to).
  std::vector<CandidateRow> rows;
};

// With at most `keep_rows_up_to` candidates, their rows are read in the same pass and kept in `rows`, so
// that a run which goes as one part reads the table once.
Result<CandidatePlan> plan_size_candidates(Db& db, std::int64_t volume_id, std::int64_t min_size,
                                           std::size_t keep_rows_up_to = 0);

}  // namespace core::hash
