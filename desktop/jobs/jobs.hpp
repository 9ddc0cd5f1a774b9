#pragma once
// The job registry: every scan and hash job of the process, by id, with its cancel and pause flags and
// its shared status. Lock order: the registry's mutex first, then one job's status mutex; job threads
// take only their own status mutex, and never while they use a database or emit an event.
//
// Job threads are detached, but each is counted from its start to its end (JobThreads): whoever owns
// what the jobs report into (the app's state and emitter, a test's event log) cancels them and waits
// for them before that goes (Jobs::cancel_all_and_wait).
#include <chrono>
#include <condition_variable>
#include <cstddef>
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
  // Cancels and unpauses every job, whatever its state; waits for none.
  void cancel_all();
  // The newest job of this kind ("scan", "hash") for the volume that is running or paused (waiting
  // for the volume included) and not cancelled; none when there is no such job.
  std::optional<std::string> live_job_for(std::int64_t volume_id, std::string_view kind) const;

  // Increments the shared counter and forms "{kind}-{n}".
  std::string next_job_id(const std::string& kind);

 private:
  std::unordered_map<std::string, JobHandle> handles_;
  std::uint64_t next_id_ = 0;
};

// The job threads of one registry, counted from their start to their end. Shared by the registry and
// every job thread, so a thread can say it has ended whatever became of the registry.
// Thread: any.
class JobThreads {
 public:
  // Counts a job thread about to start; false once closed (the job must then not run).
  bool enter();
  // The thread's last act, after it has let go of everything the job used.
  void leave();
  // From now on enter() refuses.
  void close();
  // Waits until no counted thread is left or the time is up; true when none is left.
  bool wait_all(std::chrono::steady_clock::duration limit);
  std::size_t running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable left_;
  std::size_t running_ = 0;
  bool closed_ = false;
};

// The registry with its mutex, as AppState holds it.
struct Jobs {
  std::mutex mutex;
  JobRegistry registry;
  const std::shared_ptr<JobThreads> threads = std::make_shared<JobThreads>();

  // The end of the jobs' owner: no job starts any more (a start is answered with a job that is
  // cancelled at once), every job is cancelled, and this waits up to `limit` for their threads to
  // end. True when none is left. Thread: any but a job thread; takes the registry's mutex.
  bool cancel_all_and_wait(std::chrono::steady_clock::duration limit);
};

// A fresh job status: running, nothing reported yet.
JobStatus new_job_status(const std::string& id, std::int64_t volume_id);

}  // namespace desktop
