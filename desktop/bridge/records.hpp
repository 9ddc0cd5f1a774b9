#pragma once
// The records the desktop core sends to the front end (command answers and event payloads) and the
// one it reads from it (ActionDto). Every record writes all of its keys in declaration order, an
// absent optional value as null; JobStatus (jobs.hpp) is the one record that leaves keys out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace desktop {

using util::ordered_json;

struct VolumeDto {
  std::int64_t id = 0;
  std::string root_path;
  std::optional<std::string> label;
  std::optional<std::string> last_scan_at;
  bool has_index = false;
  // False when the index holds only the part a cancelled scan walked (the index's own mark); true
  // without an index. A cleared last_scan_at with a complete index means the disk changed after the
  // scan in a way the index did not follow.
  bool index_complete = true;
};

struct ChildRowDto {
  std::int64_t id = 0;
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> file_count;
  std::string path;
  // A file with several names whose bytes are counted under another of them.
  bool counted_elsewhere = false;
};

// One folder's listing: its rows (the largest entries when it holds more than a listing keeps), how
// many entries it holds in all, and its bytes as its totals count them (null without an aggregate).
// complete is false when the index holds only the part a cancelled scan walked: its totals are those
// of that part.
struct FolderDto {
  std::vector<ChildRowDto> rows;
  std::uint64_t entries = 0;
  std::optional<std::uint64_t> size;
  bool complete = true;
};

struct DupGroupDto {
  std::int64_t id = 0;
  std::uint64_t size = 0;
  std::string hash;
  std::uint64_t file_count = 0;
  std::uint64_t reclaimable = 0;
};

struct DupFileDto {
  std::int64_t node_id = 0;
  std::string path;
  std::string mtime;  // decimal Unix seconds, empty when unknown
  std::uint64_t size = 0;
};

enum class ActionKind { Trash, Move, Rename, Mkdir };

// One cleanup step. Which fields are meaningful depends on the kind: trash {path, bytes},
// move and rename {from, to}, mkdir {path}.
struct ActionDto {
  ActionKind kind = ActionKind::Trash;
  std::string path;
  std::uint64_t bytes = 0;
  std::string from;
  std::string to;
  // Trash only, in the answer of draft_get: what the index holding the path counts for it (a folder's
  // total), which the draft's own `bytes` (a model's figure for a proposed draft) may not be; null when
  // no index holds the path. Never read from the page.
  std::optional<std::uint64_t> index_bytes;

  static ActionDto trash(std::string path, std::uint64_t bytes);
  static ActionDto move(std::string from, std::string to);
  static ActionDto rename(std::string from, std::string to);
  static ActionDto mkdir(std::string path);
  bool operator==(const ActionDto&) const = default;
};

struct DraftDto {
  std::string id;
  std::string status;
  std::vector<ActionDto> actions;
  std::optional<std::string> summary;
};

struct ApplyResultDto {
  std::uint64_t action_index = 0;
  bool ok = false;
  std::optional<std::string> error;
};

struct ApplyReportDto {
  bool ok = false;
  std::vector<ApplyResultDto> results;
};

struct JobProgressEvent {
  std::string job_id;
  std::optional<float> pct;
  std::optional<std::uint64_t> bytes_done;
  std::optional<std::uint64_t> bytes_total;
  std::optional<std::string> message;
};

// What reads of the volume answer from once a scan has ended (ScanFinishedEvent::index).
inline constexpr const char* kIndexNew = "new";            // the index this scan wrote, complete
inline constexpr const char* kIndexPartial = "partial";    // this scan's index, cut short by a cancel
inline constexpr const char* kIndexPrevious = "previous";  // the index from before this scan, untouched
inline constexpr const char* kIndexNone = "none";          // no index

// The keys after message were added later and come last, so the listed keys keep their places:
// job_id, so a late event of an older scan can be told apart; failed, so a scan that ended in error is
// not shown as one that ended; index, which index the volume's reads answer from now.
struct ScanFinishedEvent {
  std::int64_t volume_id = 0;
  bool cancelled = false;
  std::uint64_t files_seen = 0;
  std::uint64_t dirs_seen = 0;
  std::uint64_t errors_skipped = 0;
  std::uint64_t hidden_skipped = 0;
  std::string message;
  std::string job_id;
  bool failed = false;
  std::string index = kIndexNew;
};

struct DraftUpdatedEvent {
  std::string draft_id;
};

inline constexpr const char* kJobProgressEvent = "job_progress";
inline constexpr const char* kScanFinishedEvent = "scan_finished";
inline constexpr const char* kDraftUpdatedEvent = "draft_updated";

// A 32-bit percentage as JSON: its shortest float form (1 of 3 -> 33.333336), or null.
ordered_json pct_json(std::optional<float> pct);

ordered_json to_json(const VolumeDto& v);
ordered_json to_json(const ChildRowDto& v);
ordered_json to_json(const FolderDto& v);
ordered_json to_json(const DupGroupDto& v);
ordered_json to_json(const DupFileDto& v);
ordered_json to_json(const ActionDto& v);
ordered_json to_json(const DraftDto& v);
ordered_json to_json(const ApplyResultDto& v);
ordered_json to_json(const ApplyReportDto& v);
ordered_json to_json(const JobProgressEvent& v);
ordered_json to_json(const ScanFinishedEvent& v);
ordered_json to_json(const DraftUpdatedEvent& v);

template <class T>
ordered_json to_json(const std::vector<T>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& item : list) out.push_back(to_json(item));
  return out;
}

const char* action_kind_name(ActionKind kind);

}  // namespace desktop
