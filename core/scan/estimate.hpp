#pragma once
// Size estimate of a tree, walked with as many threads as a scan uses, so a scan job can show a
// percentage while it scans. It counts the same bytes a scan of the unchanged tree counts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/scan/cancel.hpp"
#include "core/scan/progress.hpp"

namespace core::scan {

// Reports at most once per this many counted bytes, plus once at the end.
inline constexpr std::uint64_t report_every_bytes = 8ull << 20;

// Sum of file sizes under options.root as the scan's totals count them: skip_names and include_hidden
// applied, links adding nothing, a file with several names once. Empty when cancelled; a cancelled estimate makes no
// final report. Thread: blocks the caller until every walker has ended; on_progress runs on the calling thread, never
// while a walker's lock is held.
std::optional<std::uint64_t> estimate_tree_bytes(const ScanOptions& options, const CancelFlag& cancel,
                                                 const std::optional<PauseFlag>& pause,
                                                 const std::function<void(std::uint64_t)>& on_progress);

// The path lies inside the root or is the root, after both are canonicalised (each compared
// unchanged when it cannot be).
bool path_under_root(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace core::scan
