#pragma once
// The job registry: every scan and hash job of the process, by id, with its cancel and pause flags and
// its shared status. Lock order: the registry's mutex first, then one job's status mutex; job threads
// take only their own status mutex, and never while they use a database or emit an event.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/scan/cancel.hpp"
#include "util/json.hpp"

namespace desktop {

enum class JobState { Running, Paused, Done, Cancelled, Error };

const char* job_state_text(JobState state);
inline bool is_active(JobState s) { return s == JobState::Running || s == JobState::Paused; }

struct JobStatus {
  std::string id;
  JobState state = JobState::Running;
  std::optional<float> pct;
  std::optional<std::string> error;  // key left out when none
  std::optional<std::int64_t> volume_id;
  std::optional<std::string> message;  // key left out when none

  bool operator==(const JobStatus&) const = default;
};

// {"id","state","pct","error"?,"volume_id","message"?}
util::ordered_json to_json(const JobStatus& status);
util::ordered_json serialize_job_statuses(const std::vector<JobStatus>& statuses);
// The running and paused ones, copied, in the order given.
std::vector<JobStatus> collect_active_jobs(const std::vector<JobStatus>& statuses);

// A job's status behind its own mutex, shared by the registry and the job thread.
struct SharedStatus {
  std::mutex mutex;
  JobStatus value;

  explicit SharedStatus(JobStatus v) : value(std::move(v)) {}
  // Thread: any; takes the status mutex, so never call it with that mutex held.
  JobStatus copy() {
    std::lock_guard lock(mutex);
    return value;
  }
};
using SharedStatusPtr = std::shared_ptr<SharedStatus>;

struct JobHandle {
  core::CancelFlag cancel;
  core::PauseFlag pause;
  SharedStatusPtr status;
};

class JobRegistry {
 public:
  // Thread: any, with the registry's mutex (Jobs::mutex) held for every operation below.
  void insert(const std::string& id, JobHandle handle);
  std::optional<JobHandle> get(const std::string& id) const;
  std::optional<JobStatus> status_of(const std::string& id) const;
  // Sorted by id, comparing bytes: hash-12 before hash-2, every hash id before every scan id.
  std::vector<JobStatus> list_statuses() const;
  // Cancels and unpauses every running or paused job of the volume, of either kind; waits for none.
  void cancel_running_for_volume(std::int64_t volume_id);
  // The newest job of this kind ("scan", "hash") for the volume that is running or paused (waiting
  // for the volume included) and not cancelled; none when there is no such job.
  std::optional<std::string> live_job_for(std::int64_t volume_id, std::string_view kind) const;

  // Increments the shared counter and forms "{kind}-{n}".
  std::string next_job_id(const std::string& kind);

 private:
  std::unordered_map<std::string, JobHandle> handles_;
  std::uint64_t next_id_ = 0;
};

// The registry with its mutex, as AppState holds it.
struct Jobs {
  std::mutex mutex;
  JobRegistry registry;
};

// A fresh job status: running, nothing reported yet.
JobStatus new_job_status(const std::string& id, std::int64_t volume_id);

}  // namespace desktop
