/*
 * Turns scan settings into the values a scan runs with, adjusting out-of-range requests instead of
 * refusing them.
 */
#include "core/scan/progress.hpp"

#include <algorithm>
#include <thread>

#include "core/scan/walk_rules.hpp"

namespace core::scan {

ScanOptions ScanOptions::make(std::filesystem::path root) {
  ScanOptions o;
  o.root = std::move(root);
  o.skip_names = default_skip_names();
  return o;
}

std::uint64_t ScanOptions::effective_batch_size() const { return std::clamp<std::uint64_t>(batch_size, 500, 2000); }

std::uint64_t ScanOptions::effective_worker_count(std::uint64_t requested, unsigned hardware_threads) {
  // Explicit requests and automatic counts have different caps: 32 requested gives 16, while 0 on
  // 32 hardware threads gives 4.
  if (requested != 0) return std::min<std::uint64_t>(requested, 16);
  if (hardware_threads == 0) return 1;
  return std::min<std::uint64_t>(hardware_threads, 4);
}

std::uint64_t ScanOptions::effective_worker_count() const {
  return effective_worker_count(worker_count, std::thread::hardware_concurrency());
}

}  // namespace core::scan
