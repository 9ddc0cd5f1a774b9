#pragma once
// What the user is looking at, as the front end last reported it, and the application state the
// assistant is shown: the snapshot merged with the job registry.
//
// Thread: ui_context_set runs on the main thread (one command at a time, so the copy-merge-store
// sequence has no second writer); UiContextState::get is also called from chat turns.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/app_state.hpp"
#include "util/json.hpp"

namespace desktop::assistant {

struct UiChildRow {
  std::int64_t id = 0;
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> file_count;

  bool operator==(const UiChildRow&) const = default;
};

struct UiSnapshot {
  std::string nav;
  // The view fields: a report that carries a view replaces all nine together.
  std::optional<std::int64_t> volume_id;
  std::optional<std::string> volume_path;
  std::optional<std::int64_t> parent_id;
  std::vector<std::string> breadcrumb;
  std::optional<std::string> scan_job_id;
  std::optional<std::string> hash_job_id;
  bool scanning = false;
  bool has_index = false;
  std::vector<UiChildRow> visible_rows;

  bool operator==(const UiSnapshot&) const = default;
};

// Reads the camel-case object form or the positional array form. The error is the reader's
// reason ("invalid type: null, expected a string", "invalid length 11, expected fewer elements in
// array"); one bad field or row fails the whole snapshot.
std::expected<UiSnapshot, std::string> read_ui_snapshot(const util::json& value);

// All ten keys in declaration order, absent values as null.
util::ordered_json to_json(const UiSnapshot& snapshot);

class UiContextState {
 public:
  // A complete copy of the stored snapshot.
  UiSnapshot get() const;
  void store(UiSnapshot snapshot);

 private:
  mutable std::mutex mutex_;
  UiSnapshot snapshot_;
};

// True when the report describes a folder view (parent_id alone does not count).
bool carries_view(const UiSnapshot& incoming);

// Merges the report into the stored snapshot, stores and answers the result: a non-empty nav
// replaces nav; a report that carries a view replaces the nine view fields.
UiSnapshot ui_context_set(UiSnapshot incoming, UiContextState& state);

// At most this many jobs in "recent_jobs" and the tools' job lists; the newest are kept.
inline constexpr std::size_t kRecentJobsCap = 50;
inline constexpr std::size_t kMaxVisibleRowsShown = 40;
extern const char* const kAppStateHint;

// The registry's jobs by job number (scan-9 before scan-10), only the newest `cap` kept.
std::vector<JobStatus> newest_jobs(std::vector<JobStatus> statuses, std::size_t cap);
// A job status as a free-form value: error?, id, message?, pct (widened to double), state, volume_id.
util::json job_status_value(const JobStatus& status);
// The newest kRecentJobsCap jobs by number as job status values; when older ones were left out, a
// last element {"_truncated_rows_omitted": n} says how many, as the tool results' marker does.
util::json recent_jobs_value(std::vector<JobStatus> statuses);

// {active_jobs, chat_session_volume_id, hint, recent_jobs, ui}, recent_jobs as recent_jobs_value.
// Reads only the job registry of `app_state`; never fails.
util::json build_app_state_json(const UiSnapshot& snapshot, AppState& app_state,
                                std::optional<std::int64_t> chat_session_volume_id);

}  // namespace desktop::assistant
