#pragma once
// One hashing run over a volume's index: size buckets, samples, SHA-256 of the candidates that can still
// pair, duplicate groups.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/db/db.hpp"
#include "core/hash/types.hpp"
#include "core/scan/cancel.hpp"

namespace core::hash {

using ProgressCallback = std::function<void(const HashProgress&)>;

// One per hardware thread; 1 when the platform cannot tell.
unsigned default_hash_workers();

struct HashRunOptions {
  // Threads that read and hash files ahead of the run's own thread. 0 hashes everything on the calling
  // thread.
  unsigned workers = default_hash_workers();
  // The run goes a part at a time, each part whole size buckets of about this many candidates (a larger
  // bucket is gone through in slices of this many, keeping a few bytes a candidate for the bucket), so
  // its memory follows a part rather than the volume.
  std::size_t part_files = std::size_t{1} << 15;
  // A run of at most this many candidates goes as one part (about 250 bytes each while the part lasts),
  // its rows read with the plan: going by parts costs each part a read of its rows and a pause of the
  // workers at its end, which a run of a few hundred thousand files does not need to pay.
  std::size_t whole_run_files = std::size_t{1} << 18;
};

// The minimum size as the index compares it: a value beyond the signed range means "larger than any
// file" rather than wrapping to a negative bound that would admit every file.
std::int64_t min_size_bound(std::uint64_t min_size);

// Deletes the volume's digests and groups, hashes the candidate files that can pair, stores the digests and rebuilds
// the groups. Returns the number of candidate files processed (hashed or skipped).
//
// Only regular files are read (never a symlink, FIFO or device), and a file reached under a second name
// (a hard link, or a path through a followed folder link) is skipped, so one inode never counts twice.
// Its digest goes to a name at the file's own place (no link on its path) when one is among them. Every
// candidate is sampled before any is read whole: its first and last 4 KiB are read, on the workers, each
// directory opened once. Only files whose bucket holds another regular file with another identity and
// the same size on disk and sample are read further, side by side with those files, and a file is
// dropped at the first block that no other file shares; a file dropped or never read is reported as
// skipped. So the
// volume's digests are exactly those of the files that have a copy: every file of every group, and no
// other. Each content is hashed once however many copies share it.
//
// on_progress runs on the calling thread, once after each file in candidate order, whatever the number
// of workers. The cancel flag is read before each file; a cancelled run reports "cancelled" and leaves
// the volume without groups.
Result<std::uint64_t> hash_volume(Db& db, std::int64_t volume_id, std::string_view root, std::uint64_t min_size,
                                  const CancelFlag& cancel, const ProgressCallback& on_progress,
                                  const HashRunOptions& options = {});

}  // namespace core::hash
