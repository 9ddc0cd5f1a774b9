#pragma once
// The progress callbacks and the final-state setter every scan and hash job runs on its own thread,
// whoever started it (a command or the assistant). Each writes the job's status under its lock,
// releases it, then emits "job_progress"; an emit that fails is ignored.
// Thread: the job's own thread; each call takes only that job's status mutex, never the registry's.
#include <cstdint>
#include <optional>
#include <string>

#include "core/hash/types.hpp"
#include "core/scan/progress.hpp"
#include "desktop/app/app.hpp"
#include "desktop/app/texts.hpp"
#include "desktop/jobs/jobs.hpp"

namespace desktop {

struct JobProgressContext {
  std::string job_id;
  SharedStatusPtr status;
  App app;  // the emitter
  // Scan progress only: the expected total in bytes, present only when known and above 0.
  std::optional<std::uint64_t> expected_total;
};

// The scan's percentage: the record's own, else bytes over the expected total (capped at 100), else none.
std::optional<float> scan_pct(const core::scan::ScanProgress& progress, std::optional<std::uint64_t> expected_total);

void report_scan_progress(const JobProgressContext& ctx, const core::scan::ScanProgress& progress);

// Which estimate reports go out as "job_progress" events. The estimate reports once per 8 MiB counted
// and once per file larger than that, so a tree of many large (sparse) files sends one event per such
// file: tens of thousands, each one a script the window compiles and runs while the walk competes for
// the same cores. A report is sent when it is the first or the count has grown by a hundredth since
// the last one sent; the row's figure then moves by at most a hundredth between events.
class EstimateEventPace {
 public:
  bool should_send(std::uint64_t bytes_so_far);

 private:
  bool sent_any_ = false;
  std::uint64_t sent_bytes_ = 0;
};

void report_estimate_progress(const JobProgressContext& ctx, EstimateEventPace& pace, std::uint64_t bytes_so_far);
// Which hash reports go out as "job_progress" events. A run reports once per file; a volume of a
// hundred thousand candidates would send as many events, which the window delivers one by one far
// behind the run, so the row shows a past moment long after the status has moved on. A per-file
// report is sent only when it changes the whole percentage; the first report and every report that
// does not advance a file ("cancelled", "done") are always sent. The status takes every report.
class HashEventPace {
 public:
  bool should_send(const core::hash::HashProgress& progress);

 private:
  bool sent_any_ = false;
  std::uint64_t sent_whole_pct_ = 0;
  std::uint64_t files_done_ = 0;
};

void report_hash_progress(const JobProgressContext& ctx, HashEventPace& pace, const core::hash::HashProgress& progress);
// Called once at the end of every job; pct and message keep their last values.
void set_final_job_state(const SharedStatusPtr& status, JobState state, std::optional<std::string> error);

}  // namespace desktop
