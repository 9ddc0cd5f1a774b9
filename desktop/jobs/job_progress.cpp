/*
 * Puts the progress of scans, estimates and hash runs into the shared job status, under its mutex,
 * and then emits it as an event once the mutex is let go. Scan events go out on each report.
 * Estimates and hash runs first ask a pace object that remembers what it last let through, so the
 * status stays current even when the event is skipped.
 */
#include "desktop/jobs/job_progress.hpp"

#include "desktop/bridge/records.hpp"

namespace desktop {

// The scan's own percentage wins; otherwise 50 bytes of an expected 200 give 25, and 300 of 200
// are capped at 100.
std::optional<float> scan_pct(const core::scan::ScanProgress& progress, std::optional<std::uint64_t> expected_total) {
  if (progress.pct) return progress.pct;
  if (!expected_total || *expected_total == 0) return std::nullopt;
  double pct = static_cast<double>(progress.bytes) / static_cast<double>(*expected_total) * 100.0;
  if (pct > 100.0) pct = 100.0;
  return static_cast<float>(pct);
}

void report_scan_progress(const JobProgressContext& ctx, const core::scan::ScanProgress& progress) {
  const auto pct = scan_pct(progress, ctx.expected_total);
  {
    std::lock_guard lock(ctx.status->mutex);
    ctx.status->value.pct = pct;
    ctx.status->value.message = progress.message;
  }
  ctx.app.emit(kJobProgressEvent,
               to_json(JobProgressEvent{ctx.job_id, pct, progress.bytes, ctx.expected_total, progress.message}));
}

bool EstimateEventPace::should_send(std::uint64_t bytes_so_far) {
  // The count must grow by over one percent of the last one sent: after 1000, 1010 is held back
  // and 1011 goes. The min keeps a smaller count from wrapping round.
  if (sent_any_ && bytes_so_far - std::min(bytes_so_far, sent_bytes_) < sent_bytes_ / 100 + 1) return false;
  sent_any_ = true;
  sent_bytes_ = bytes_so_far;
  return true;
}

void report_estimate_progress(const JobProgressContext& ctx, EstimateEventPace& pace, std::uint64_t bytes_so_far) {
  {
    std::lock_guard lock(ctx.status->mutex);
    ctx.status->value.message = kEstimatingMessage;
  }
  if (!pace.should_send(bytes_so_far)) return;
  ctx.app.emit(kJobProgressEvent,
               to_json(JobProgressEvent{ctx.job_id, std::nullopt, bytes_so_far, std::nullopt, kEstimatingMessage}));
}

bool HashEventPace::should_send(const core::hash::HashProgress& progress) {
  // From the counts rather than the float, so a step of one percent is never lost to rounding.
  const auto whole = progress.files_total == 0 ? std::uint64_t{100} : progress.files_done * 100 / progress.files_total;
  const bool per_file = sent_any_ && progress.files_done > files_done_;
  files_done_ = progress.files_done;
  // Holds back only reports of a newly finished file within the same whole percent: of 1000 files
  // the 10th is sent, the 11th is not. The last file always passes.
  if (per_file && whole == sent_whole_pct_ && progress.files_done < progress.files_total) return false;
  sent_any_ = true;
  sent_whole_pct_ = whole;
  return true;
}

void report_hash_progress(const JobProgressContext& ctx, HashEventPace& pace,
                          const core::hash::HashProgress& progress) {
  {
    std::lock_guard lock(ctx.status->mutex);
    ctx.status->value.pct = progress.pct;
    ctx.status->value.message = progress.message;
  }
  if (!pace.should_send(progress)) return;
  ctx.app.emit(kJobProgressEvent, to_json(JobProgressEvent{ctx.job_id, progress.pct, progress.bytes_done,
                                                           progress.bytes_total, progress.message}));
}

void set_final_job_state(const SharedStatusPtr& status, JobState state, std::optional<std::string> error) {
  std::lock_guard lock(status->mutex);
  status->value.state = state;
  status->value.error = std::move(error);
}

}  // namespace desktop
