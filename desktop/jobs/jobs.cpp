/*
 * Turns job records into JSON and keeps the table through which jobs are found, listed and
 * cancelled, plus the count of their threads. A job's flags and shared status sit in one handle:
 * the registry reads the status under that job's mutex and stops a job only by setting its flags,
 * so the job's state changes later, on its own thread. Registry calls rely on the caller holding
 * the registry's mutex, while the thread counter locks itself. Shutdown joins the two: refuse new
 * threads, cancel every job, then wait.
 */
#include "desktop/jobs/jobs.hpp"

#include <algorithm>
#include <charconv>

namespace desktop {

const char* job_state_text(JobState state) {
  switch (state) {
    case JobState::Running:
      return "running";
    case JobState::Paused:
      return "paused";
    case JobState::Done:
      return "done";
    case JobState::Cancelled:
      return "cancelled";
    case JobState::Error:
      return "error";
  }
  // Reached only by a value outside the enum.
  return "error";
}

util::ordered_json to_json(const JobStatus& s) {
  util::ordered_json o = util::ordered_json::object();
  o["id"] = s.id;
  o["state"] = job_state_text(s.state);
  // Unlike error and message, pct and volume_id keep their key and become null when unset.
  o["pct"] = s.pct ? util::ordered_json(util::float_for_json(*s.pct)) : util::ordered_json(nullptr);
  if (s.error) o["error"] = *s.error;
  o["volume_id"] = s.volume_id ? util::ordered_json(*s.volume_id) : util::ordered_json(nullptr);
  if (s.message) o["message"] = *s.message;
  return o;
}

util::ordered_json serialize_job_statuses(const std::vector<JobStatus>& statuses) {
  util::ordered_json out = util::ordered_json::array();
  for (const auto& s : statuses) out.push_back(to_json(s));
  return out;
}

std::vector<JobStatus> collect_active_jobs(const std::vector<JobStatus>& statuses) {
  std::vector<JobStatus> out;
  for (const auto& s : statuses) {
    if (is_active(s.state)) out.push_back(s);
  }
  return out;
}

JobStatus new_job_status(const std::string& id, std::int64_t volume_id) {
  JobStatus s;
  s.id = id;
  s.state = JobState::Running;
  s.volume_id = volume_id;
  return s;
}

void JobRegistry::insert(const std::string& id, JobHandle handle) { handles_[id] = std::move(handle); }

std::optional<JobHandle> JobRegistry::get(const std::string& id) const {
  auto it = handles_.find(id);
  if (it == handles_.end()) return std::nullopt;
  return it->second;
}

std::optional<JobStatus> JobRegistry::status_of(const std::string& id) const {
  auto it = handles_.find(id);
  if (it == handles_.end()) return std::nullopt;
  return it->second.status->copy();
}

std::vector<JobStatus> JobRegistry::list_statuses() const {
  std::vector<JobStatus> out;
  out.reserve(handles_.size());
  for (const auto& [id, handle] : handles_) out.push_back(handle.status->copy());
  // The map has no order of its own; sorting keeps the list steady between calls.
  std::stable_sort(out.begin(), out.end(), [](const JobStatus& a, const JobStatus& b) { return a.id < b.id; });
  return out;
}

void JobRegistry::cancel_running_for_volume(std::int64_t volume_id) {
  for (auto& [id, handle] : handles_) {
    bool hit = false;
    {
      std::lock_guard lock(handle.status->mutex);
      hit = handle.status->value.volume_id == volume_id && is_active(handle.status->value.state);
    }
    if (hit) {
      // Cancel comes before resume, so a paused job that is let go on already finds itself
      // cancelled.
      handle.cancel.cancel();
      handle.pause.resume();
    }
  }
}

void JobRegistry::cancel_all() {
  for (auto& [id, handle] : handles_) {
    handle.cancel.cancel();
    handle.pause.resume();
  }
}

std::optional<std::string> JobRegistry::live_job_for(std::int64_t volume_id, std::string_view kind) const {
  std::optional<std::string> newest;
  std::uint64_t newest_number = 0;
  for (const auto& [id, handle] : handles_) {
    // The dash must follow the kind directly: "scan-12" matches "scan", while "scan" alone or
    // "scanner-1" does not.
    if (!id.starts_with(kind) || id.size() <= kind.size() || id[kind.size()] != '-') continue;
    // A cancelled job still reads as running or paused until its thread sets the final state.
    if (handle.cancel.is_cancelled()) continue;
    {
      std::lock_guard lock(handle.status->mutex);
      if (handle.status->value.volume_id != volume_id || !is_active(handle.status->value.state)) continue;
    }
    std::uint64_t number = 0;
    const char* digits = id.data() + kind.size() + 1;
    std::from_chars(digits, id.data() + id.size(), number);
    // Compared as numbers, since as text "scan-2" would beat "scan-12".
    if (!newest || number > newest_number) {
      newest = id;
      newest_number = number;
    }
  }
  return newest;
}

std::string JobRegistry::next_job_id(const std::string& kind) {
  // Both kinds draw from one counter: a first scan is "scan-1", a hash run after it "hash-2".
  ++next_id_;
  return kind + "-" + std::to_string(next_id_);
}

bool JobThreads::enter() {
  std::lock_guard lock(mutex_);
  // Checked and counted under one lock, so no thread can slip in uncounted once close() has
  // returned.
  if (closed_) return false;
  ++running_;
  return true;
}

void JobThreads::leave() {
  std::lock_guard lock(mutex_);
  // Must pair with an enter() that returned true; an extra call at zero would wrap the unsigned
  // count.
  --running_;
  // Under the lock: a waiter that sees zero may let this object go as soon as the lock is released.
  left_.notify_all();
}

void JobThreads::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool JobThreads::wait_all(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  return left_.wait_for(lock, limit, [this] { return running_ == 0; });
}

std::size_t JobThreads::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool Jobs::cancel_all_and_wait(std::chrono::steady_clock::duration limit) {
  // Closed first: a job registered after the cancel below cannot start its thread.
  threads->close();
  {
    // Held for the cancelling only, so other users of the registry are not blocked during the
    // wait.
    std::lock_guard lock(mutex);
    registry.cancel_all();
  }
  return threads->wait_all(limit);
}

}  // namespace desktop
