#pragma once
// Settings of one scan and the records the scanner reports through.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace core::scan {

struct ScanOptions {
  std::filesystem::path root;           // its own entry is not indexed; its children are the root level
  std::vector<std::string> skip_names;  // never indexed, counted or entered, at any depth
  std::uint64_t batch_size = 1000;      // see effective_batch_size
  std::uint64_t worker_count = 0;       // 0: automatic; see effective_worker_count
  bool include_hidden = true;
  bool clear_existing = true;

  // The defaults, with a fresh copy of the default skipped names.
  static ScanOptions make(std::filesystem::path root);

  // In 500..2000.
  std::uint64_t effective_batch_size() const;
  // In 1..16; automatic means the platform's parallelism, at most 4.
  std::uint64_t effective_worker_count() const;
  // The same rule with the platform's answer given (0: the platform cannot tell).
  static std::uint64_t effective_worker_count(std::uint64_t requested, unsigned hardware_threads);
};

struct ScanProgress {
  std::string message;
  std::optional<float> pct;  // always empty from the scanner; the caller derives it from bytes
  std::string phase;         // "clearing", "walking", "cancelled", "aggregating" or "done"
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
};

struct ScanStats {
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  std::uint64_t dirs = 0;
  std::uint64_t files = 0;
  std::uint64_t errors = 0;
  std::uint64_t symlinks_skipped = 0;
  std::uint64_t hidden_skipped = 0;
  bool cancelled = false;

  bool operator==(const ScanStats&) const = default;
};

}  // namespace core::scan
