#pragma once
// The scan pipeline: walker threads list directories and hand chunks of nodes over a bounded channel
// to one writer (the calling thread), which stores them in batches, releases subdirectories to the
// walkers once their nodes have ids, and rolls the directory totals up at the end.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/db/db.hpp"
#include "core/scan/cancel.hpp"
#include "core/scan/progress.hpp"

namespace core::scan {

using ProgressFn = std::function<void(const ScanProgress&)>;

// Indexes options.root into the volume's nodes on db. A cancel is a success with stats.cancelled set
// (the index is then partial and its aggregates stay marked invalid). File-system errors are counted;
// a root that cannot be listed, walker threads that cannot start and database failures are errors.
// Every walker thread has ended when this returns.
// Thread: the calling thread is the writer; on_progress runs on it, never on a walker.
Result<ScanStats> scan_volume(Db& db, std::int64_t volume_id, const ScanOptions& options, const CancelFlag& cancel,
                              const std::optional<PauseFlag>& pause, const ProgressFn& on_progress);

// " · 2 okuma hatası · 5 gizli atlandı": the non-zero error, link and hidden counters; empty when all are 0.
std::string error_suffix(const ScanStats& stats);

namespace detail {

// Fault injection for tests.
struct Hooks {
  // Asked before each walker thread starts; false makes that start fail.
  std::function<bool(std::size_t index)> allow_thread_start;
  // Called by a walker before it lists a directory; may throw.
  std::function<void(const std::string& path)> before_list;
  // Observes every chunk a walker hands to the writer: (nodes in it, last chunk of its directory).
  std::function<void(std::size_t nodes, bool dir_done)> on_chunk;
};

Result<ScanStats> scan_volume(Db& db, std::int64_t volume_id, const ScanOptions& options, const CancelFlag& cancel,
                              const std::optional<PauseFlag>& pause, const ProgressFn& on_progress, const Hooks& hooks);

}  // namespace detail

}  // namespace core::scan
