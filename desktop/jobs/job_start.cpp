#include "desktop/jobs/job_start.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "core/apply/index_owed.hpp"
#include "core/db/volumes.hpp"
#include "core/hash/groups.hpp"
#include "core/hash/run.hpp"
#include "core/scan/estimate.hpp"
#include "core/scan/walker.hpp"
#include "desktop/app/failure_text.hpp"
#include "desktop/app/texts.hpp"
#include "desktop/bridge/records.hpp"
#include "desktop/indexes/query_cache.hpp"
#include "desktop/indexes/volume_lock.hpp"
#include "desktop/jobs/job_progress.hpp"
#include "desktop/telemetry/telemetry.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace desktop {

namespace {

std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
}

// Runs a job body; anything it throws ends the job in error unless it had already ended.
template <class Job>
void run_job(Job& job) {
  try {
    job.run();
  } catch (...) {
    if (job.finished) return;
    try {
      job.failed(failure_text(std::current_exception()));
    } catch (...) {
    }
  }
}

// The volume row and root check shared by both starters.
Outcome<core::Volume> checked_volume(const AppState& state, std::int64_t volume_id) {
  auto reg = state.layout.open_registry();
  if (!reg) return std::unexpected(reg.error());
  auto volume = reg->get_volume(volume_id);
  if (!volume) return std::unexpected(volume.error().text());
  if (!util::is_directory(volume->root_path))
    return std::unexpected(fmt::format("volume root missing: {}", volume->root_path));
  // A job writes the index; on a disk that takes no writes a scan would only lose the index it has.
  if (auto blocked = storage_block_text(state.layout.data_dir)) return std::unexpected(std::move(*blocked));
  return std::move(*volume);
}

// Registers a job under the registry lock and answers its id and handle; with `reuse_live`, a live
// job of the same kind and volume is answered instead, with no handle (nothing to start).
std::pair<std::string, std::optional<JobHandle>> register_job(AppState& state, const char* kind, std::int64_t volume_id,
                                                              bool cancel_volume_jobs, bool reuse_live) {
  std::lock_guard lock(state.jobs.mutex);
  if (reuse_live) {
    if (auto live = state.jobs.registry.live_job_for(volume_id, kind)) return {*live, std::nullopt};
  }
  if (cancel_volume_jobs) state.jobs.registry.cancel_running_for_volume(volume_id);
  std::string id = state.jobs.registry.next_job_id(kind);
  JobHandle handle{core::CancelFlag(), core::PauseFlag(),
                   std::make_shared<SharedStatus>(new_job_status(id, volume_id))};
  state.jobs.registry.insert(id, handle);
  return {id, handle};
}

// Starts the job's thread, counted in `threads` until it has let go of everything the job holds (its
// copy of the app among them). When the jobs' owner is ending, the job is cancelled without a thread;
// when no thread can be had, it ends in error at once rather than staying "running" with nobody
// behind it.
Outcome<std::string> spawn(const std::shared_ptr<JobThreads>& threads, const std::string& id, const JobHandle& handle,
                           std::function<void()> body) {
  if (!threads->enter()) {
    set_final_job_state(handle.status, JobState::Cancelled, std::nullopt);
    return id;
  }
  try {
    std::thread([threads, body = std::move(body)]() mutable {
      body();
      body = nullptr;
      threads->leave();
    }).detach();
  } catch (const std::system_error& e) {
    threads->leave();
    const std::string text = fmt::format("failed to spawn thread: {}", e.what());
    set_final_job_state(handle.status, JobState::Error, text);
    return std::unexpected(text);
  }
  return id;
}

void set_message(const SharedStatusPtr& status, const std::string& message) {
  std::lock_guard lock(status->mutex);
  status->value.message = message;
}

// True when a failed write of the index is explained by a full disk, in SQLite's words or the system's.
// Folding the log into the file on a full disk may fail as a plain I/O error: the disk is asked then.
bool disk_full(const std::string& error, const std::filesystem::path& index_dir) {
  if (error.find("database or disk is full") != std::string::npos ||
      error.find(util::io_error_text(ENOSPC)) != std::string::npos)
    return true;
  return storage_refusal_text(index_dir, error) && storage_block(index_dir) == StorageBlock::Full;
}

// ---- the scan job thread ----

// The index a scan finds in place. Reads keep answering from it while the scan writes its own, and
// after the scan when that one is not better.
struct PreviousIndex {
  bool present = false;
  bool complete = false;               // from a scan that ended, not one cut short
  std::optional<std::uint64_t> bytes;  // its total; the scan's percentage is taken of it when complete
};

PreviousIndex look_at_previous_index(const DataLayout& layout, std::int64_t volume_id) {
  PreviousIndex p;
  p.present = is_existing_regular_file(layout.volume_index_path(volume_id));
  if (auto old = layout.open_volume_index(volume_id)) {
    auto complete = old->volume_scan_complete(volume_id);
    p.complete = complete && *complete;
    if (auto total = old->indexed_tree_bytes(volume_id); total && *total && **total > 0) p.bytes = **total;
  }
  return p;
}

struct ScanJob {
  App app;
  DataLayout layout;
  core::Volume volume;
  std::string kind;
  std::string job_id;
  JobHandle handle;
  bool include_hidden;
  bool usage_events;
  std::chrono::steady_clock::time_point started;
  bool finished = false;
  // The scan index exists and is this job's: it is deleted on every way out that does not install it.
  bool writing = false;
  // Which index reads answer from (ScanFinishedEvent::index).
  const char* index_now = kIndexNone;

  void finish(JobState state, std::optional<std::string> error, const ScanFinishedEvent& event, const char* result,
              std::uint64_t files) {
    discard_scan_index();
    // A folder removed meanwhile took its index with it, whatever this scan found in place.
    ScanFinishedEvent told = event;
    if (told.index != kIndexNone && !is_existing_regular_file(layout.volume_index_path(volume.id)))
      told.index = kIndexNone;
    set_final_job_state(handle.status, state, std::move(error));
    finished = true;
    if (usage_events) {
      telemetry::track(app, "scan-finished",
                       {{"result", result},
                        {"volume", kind},
                        {"files", telemetry::count_bucket(files)},
                        {"duration", telemetry::duration_bucket(whole_seconds_since(started))}});
    }
    app.emit(kScanFinishedEvent, to_json(told));
  }

  void discard_scan_index() {
    if (!writing) return;
    layout.discard_scan_index(volume.id);
    writing = false;
  }

  ScanFinishedEvent empty_event(bool cancelled, std::string message) const {
    ScanFinishedEvent e;
    e.volume_id = volume.id;
    e.cancelled = cancelled;
    e.message = std::move(message);
    e.job_id = job_id;
    e.index = index_now;
    return e;
  }

  void cancelled_early(const char* message) {
    finish(JobState::Cancelled, std::nullopt, empty_event(true, message), "cancelled", 0);
  }

  void failed(const std::string& error) {
    ScanFinishedEvent event = empty_event(false, job_failed_text(error));
    event.failed = true;
    finish(JobState::Error, error, event, "error", 0);
  }

  // A full disk is told in the page's words. The scan's own file goes either way: on a full disk it is
  // what keeps the disk full.
  void failed_writing(const std::string& error) {
    if (!disk_full(error, layout.volume_index_path(volume.id).parent_path())) return failed(error);
    fmt::print(stderr, "varnholme: scan of volume {} stopped by a full disk: {}\n", volume.id, error);
    failed(index_now == kIndexPrevious ? kScanDiskFullKeptMessage : kScanDiskFullMessage);
  }

  // A volume removed under its scan: the removal is what happened, and whatever was written belongs to
  // nobody.
  std::optional<std::string> removed_meanwhile() {
    auto reg = core::Db::open(layout.registry_path);
    if (!reg || !reg->migrate()) return std::nullopt;
    auto still = reg->get_volume(volume.id);
    if (still || still.error().kind != core::ErrorKind::NotFound) return std::nullopt;
    return still.error().text();
  }

  std::int64_t last_owed_id() {
    auto reg = layout.open_registry();
    if (!reg) return 0;
    auto last = core::apply::last_owed_id(*reg, volume.id);
    return last ? *last : 0;
  }

  void clear_owed_through(std::int64_t last_id) {
    if (last_id == 0) return;
    auto reg = layout.open_registry();
    auto cleared = reg ? core::apply::clear_owed_through(*reg, volume.id, last_id)
                       : core::Status(core::fail(core::Error::other(reg.error())));
    if (!cleared)
      fmt::print(stderr, "varnholme: index changes settled by the scan of volume {} not cleared: {}\n", volume.id,
                 cleared.error().text());
  }

  void run() {
    started = std::chrono::steady_clock::now();
    const auto index_path = layout.volume_index_path(volume.id);
    // The older jobs of this volume were cancelled by our start; wait for them to let go of the index.
    // A job cancelled while it waited (a newer scan started) leaves the index to the newer one.
    auto held = VolumeLock::acquire(index_path, handle.cancel);
    index_now = is_existing_regular_file(index_path) ? kIndexPrevious : kIndexNone;
    if (!held || handle.cancel.is_cancelled()) return cancelled_early(kScanStoppedBeforeStartMessage);
    // Whatever way out, even a throw, the scan file goes while the lock is still held: the next scan
    // of the volume writes a file of the same name.
    struct DiscardOnExit {
      ScanJob& job;
      ~DiscardOnExit() { job.discard_scan_index(); }
    } discard_on_exit{*this};
    const PreviousIndex previous = look_at_previous_index(layout, volume.id);
    index_now = previous.present ? kIndexPrevious : kIndexNone;

    // Only a whole index knows the tree's size: the total of one cut short is the part it walked, and a
    // percentage of it would read 100 % long before the end.
    std::optional<std::uint64_t> expected = previous.complete ? previous.bytes : std::nullopt;
    core::scan::ScanOptions options = core::scan::ScanOptions::make(volume.root_path);
    options.include_hidden = include_hidden;
    options.clear_existing = false;

    if (!expected) {
      set_message(handle.status, kEstimatingMessage);
      JobProgressContext ctx{job_id, handle.status, app, std::nullopt};
      EstimateEventPace pace;
      auto estimate = core::scan::estimate_tree_bytes(
          options, handle.cancel, handle.pause,
          [&ctx, &pace](std::uint64_t bytes) { report_estimate_progress(ctx, pace, bytes); });
      if (!estimate) return cancelled_early(kEstimateStoppedMessage);
      if (*estimate > 0) expected = *estimate;
    }

    // What the index owed before the walk begins is settled by installing the walk's index: the walk
    // cannot see an entry that had gone to the Trash.
    const std::int64_t owed_before_walk = last_owed_id();
    set_message(handle.status, kResettingMessage);
    writing = true;
    auto index = layout.open_scan_index(volume);
    if (!index) {
      if (auto gone = removed_meanwhile()) return failed(*gone);
      return failed_writing(index.error());
    }
    DataLayout::ScanWritten written{file_id(layout.scan_index_path(volume.id)), volume.root_path, 0};
    if (handle.cancel.is_cancelled()) {
      index = std::unexpected(std::string());  // closes the scan index before it is deleted
      return cancelled_early(kScanStoppedBeforeStartMessage);
    }

    JobProgressContext ctx{job_id, handle.status, app, expected};
    auto stats = core::scan::scan_volume(*index, volume.id, options, handle.cancel, handle.pause,
                                         [&ctx](const core::scan::ScanProgress& p) { report_scan_progress(ctx, p); });
    // A walk cut short takes the place only of an index that is no better, itself cut short or missing;
    // what it walked then gets its totals, and the index stays marked as partial.
    const bool keep_part = stats && stats->cancelled && !previous.complete;
    if (keep_part) {
      if (auto r = index->recompute_aggregates(volume.id); !r) stats = core::fail(r.error());
    }
    index = std::unexpected(std::string());  // closes the scan index
    if (!stats) {
      if (auto gone = removed_meanwhile()) return failed(*gone);
      return failed_writing(stats.error().text());
    }
    if (!stats->cancelled || keep_part) {
      written.nodes = stats->items;
      auto put = layout.install_scan_index(volume.id, written);
      if (!put) return failed_writing(put.error());
      if (!*put) return failed(core::Error::not_found(core::db::volume_not_found_message(volume.id)).text());
      writing = false;
      index_now = stats->cancelled ? kIndexPartial : kIndexNew;
      clear_owed_through(owed_before_walk);
    } else {
      discard_scan_index();
      set_message(handle.status, scan_job_cancelled_kept_text(stats->files));
    }

    auto reg = core::Db::open(layout.registry_path);
    if (!reg) return failed(reg.error().text());
    if (auto m = reg->migrate(); !m) return failed(m.error().text());

    // As for a hash run: trashes applied during the scan leave the index in use before the scan ends.
    held->release();
    ScanFinishedEvent event = empty_event(stats->cancelled, {});
    event.files_seen = stats->files;
    event.dirs_seen = stats->dirs;
    event.errors_skipped = stats->errors;
    event.hidden_skipped = stats->hidden_skipped;
    if (!stats->cancelled) {
      // The new index is complete either way; only the folder's "last scanned" time stays old.
      if (auto s = reg->set_volume_last_scan(volume.id); !s)
        fmt::print(stderr, "varnholme: last scan time of volume {} not stored: {}\n", volume.id, s.error().text());
      event.message = scan_job_done_text(stats->files, stats->dirs, stats->errors);
      finish(JobState::Done, std::nullopt, event, "done", stats->files);
    } else {
      event.message = scan_job_cancelled_text(stats->files, stats->errors);
      finish(JobState::Cancelled, std::nullopt, event, "cancelled", stats->files);
    }
  }
};

// ---- the hash job thread ----

struct HashJob {
  App app;
  std::filesystem::path index_path;
  std::string job_id;
  std::string root_path;
  JobHandle handle;
  std::int64_t volume_id;
  std::uint64_t min_size;
  bool usage_events;
  bool finished = false;

  void failed(const std::string& error) {
    set_final_job_state(handle.status, JobState::Error, error);
    finished = true;
    if (usage_events) telemetry::track(app, "hash-finished", {{"result", "error"}});
  }

  void ended(core::Db* db, std::chrono::steady_clock::time_point started) {
    const bool cancelled = handle.cancel.is_cancelled();
    set_final_job_state(handle.status, cancelled ? JobState::Cancelled : JobState::Done, std::nullopt);
    finished = true;
    if (!usage_events) return;
    std::uint64_t groups = 0, reclaimable = 0;
    if (db) {
      if (auto list = core::hash::list_dup_groups(*db, volume_id)) {
        groups = list->size();
        for (const auto& g : *list) reclaimable += g.reclaimable > 0 ? static_cast<std::uint64_t>(g.reclaimable) : 0;
      }
    }
    telemetry::track(app, "hash-finished",
                     {{"result", cancelled ? "cancelled" : "done"},
                      {"groups", telemetry::count_bucket(groups)},
                      {"reclaimable", telemetry::bytes_bucket(reclaimable)},
                      {"duration", telemetry::duration_bucket(whole_seconds_since(started))}});
  }

  void run() {
    const auto started = std::chrono::steady_clock::now();
    // One run at a time per volume, and never while a scan rebuilds the index.
    auto held = VolumeLock::acquire(index_path, handle.cancel);
    if (!held || handle.cancel.is_cancelled()) return ended(nullptr, started);
    // The volume may have been removed while we waited; opening would create an empty file.
    if (!is_existing_regular_file(index_path)) return failed(kNoIndexMessage);
    auto db = core::Db::open(index_path);
    if (!db) return failed(db.error().text());
    if (auto m = db->migrate(); !m) return failed(m.error().text());
    JobProgressContext ctx{job_id, handle.status, app, std::nullopt};
    HashEventPace pace;
    auto run = core::hash::hash_volume(
        *db, volume_id, root_path, min_size, handle.cancel,
        [&ctx, &pace](const core::hash::HashProgress& p) { report_hash_progress(ctx, pace, p); });
    // Trashes applied during the run are cleaned from the index now, before the job counts as ended,
    // so the groups it leaves never offer what went to the Trash meanwhile.
    held->release();
    if (!run) return failed(run.error().text());
    ended(&*db, started);
  }
};

}  // namespace

std::string volume_kind(const std::string& root_path) {
  std::filesystem::path p(root_path);
  for (const char* mount : {"/Volumes", "/media", "/run/media", "/mnt"}) {
    std::filesystem::path m(mount);
    auto [mi, pi] = std::mismatch(m.begin(), m.end(), p.begin(), p.end());
    if (mi == m.end()) return "external";
  }
  return "internal";
}

Outcome<std::string> start_scan_job(const App& app, AppState& state, const ScanStart& request) {
  auto volume = checked_volume(state, request.volume_id);
  if (!volume) return std::unexpected(volume.error());
  auto [id, registered] = register_job(state, "scan", request.volume_id, true, request.reuse_live);
  if (!registered) return id;
  const JobHandle handle = *registered;
  const std::string kind = volume_kind(volume->root_path);
  if (request.usage_events) {
    telemetry::track(app, "scan-started", {{"volume", kind}, {"hidden", request.include_hidden ? "yes" : "no"}});
  }
  ScanJob job{app,    state.layout,           std::move(*volume),   kind, id,
              handle, request.include_hidden, request.usage_events, {}};
  return spawn(state.jobs.threads, id, handle, [job = std::move(job)]() mutable { run_job(job); });
}

Outcome<std::string> start_hash_job(const App& app, AppState& state, const HashStart& request) {
  auto volume = checked_volume(state, request.volume_id);
  if (!volume) return std::unexpected(volume.error());
  const auto index_path = state.layout.volume_index_path(request.volume_id);
  if (!is_existing_regular_file(index_path)) return std::unexpected(request.no_index_message);
  auto [id, registered] = register_job(state, "hash", request.volume_id, false, request.reuse_live);
  if (!registered) return id;
  const JobHandle handle = *registered;
  HashJob job{
      app, index_path, id, volume->root_path, handle, request.volume_id, request.min_size, request.usage_events};
  return spawn(state.jobs.threads, id, handle, [job = std::move(job)]() mutable { run_job(job); });
}

}  // namespace desktop
