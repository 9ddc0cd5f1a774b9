/*
 * Turns the bridge's records into JSON objects and builds the cleanup steps. Each to_json overload
 * starts from an empty ordered object and assigns its keys one at a time, so the order of the
 * assignments is the order of the text. Lists inside a draft or a report go through the header's
 * vector template, which calls back the overload for the element. Nothing is validated or kept
 * between calls; each function depends on its arguments alone.
 */
#include "desktop/bridge/records.hpp"

namespace desktop {

// The factories leave the fields of other kinds at their defaults. Equality compares every field,
// so a stray value in an unused one would make two like steps differ.
ActionDto ActionDto::trash(std::string path, std::uint64_t bytes) {
  ActionDto a;
  a.kind = ActionKind::Trash;
  a.path = std::move(path);
  a.bytes = bytes;
  return a;
}
ActionDto ActionDto::move(std::string from, std::string to) {
  ActionDto a;
  a.kind = ActionKind::Move;
  a.from = std::move(from);
  a.to = std::move(to);
  return a;
}
ActionDto ActionDto::rename(std::string from, std::string to) {
  // Unqualified move is the static factory above, not std::move; only the kind is then replaced.
  ActionDto a = move(std::move(from), std::move(to));
  a.kind = ActionKind::Rename;
  return a;
}
ActionDto ActionDto::mkdir(std::string path) {
  ActionDto a;
  a.kind = ActionKind::Mkdir;
  a.path = std::move(path);
  return a;
}

const char* action_kind_name(ActionKind kind) {
  switch (kind) {
    case ActionKind::Trash:
      return "trash";
    case ActionKind::Move:
      return "move";
    case ActionKind::Rename:
      return "rename";
    case ActionKind::Mkdir:
      return "mkdir";
  }
  // Reached only by a value outside the four enumerators. Without a default case, compilers can
  // warn when a new kind is not handled.
  return "trash";
}

ordered_json pct_json(std::optional<float> pct) {
  // Tests presence, not value: 0 stays a number, and only an unknown percentage becomes null.
  return pct ? ordered_json(util::float_for_json(*pct)) : ordered_json(nullptr);
}

ordered_json to_json(const VolumeDto& v) {
  ordered_json o = ordered_json::object();
  o["id"] = v.id;
  o["root_path"] = v.root_path;
  o["label"] = util::or_null<ordered_json>(v.label);
  o["last_scan_at"] = util::or_null<ordered_json>(v.last_scan_at);
  o["has_index"] = v.has_index;
  o["index_complete"] = v.index_complete;
  return o;
}

ordered_json to_json(const ChildRowDto& v) {
  ordered_json o = ordered_json::object();
  o["id"] = v.id;
  o["name"] = v.name;
  o["is_dir"] = v.is_dir;
  o["size"] = v.size;
  o["file_count"] = util::or_null<ordered_json>(v.file_count);
  o["path"] = v.path;
  o["counted_elsewhere"] = v.counted_elsewhere;
  return o;
}

ordered_json to_json(const FolderDto& v) {
  ordered_json o = ordered_json::object();
  // Set before the loop so that a folder without rows gives [] and the key is there either way.
  o["rows"] = ordered_json::array();
  for (const auto& r : v.rows) o["rows"].push_back(to_json(r));
  o["entries"] = v.entries;
  o["size"] = util::or_null<ordered_json>(v.size);
  o["complete"] = v.complete;
  return o;
}

ordered_json to_json(const DupGroupDto& v) {
  ordered_json o = ordered_json::object();
  o["id"] = v.id;
  o["size"] = v.size;
  o["hash"] = v.hash;
  o["file_count"] = v.file_count;
  o["reclaimable"] = v.reclaimable;
  return o;
}

ordered_json to_json(const DupFileDto& v) {
  ordered_json o = ordered_json::object();
  o["node_id"] = v.node_id;
  o["path"] = v.path;
  o["mtime"] = v.mtime;
  o["size"] = v.size;
  return o;
}

ordered_json to_json(const ActionDto& v) {
  ordered_json o = ordered_json::object();
  o["kind"] = action_kind_name(v.kind);
  // The kind decides the keys: a move from /a to /b gives {"kind":"move","from":"/a","to":"/b"},
  // with no path or bytes.
  switch (v.kind) {
    case ActionKind::Trash:
      o["path"] = v.path;
      o["bytes"] = v.bytes;
      o["index_bytes"] = util::or_null<ordered_json>(v.index_bytes);
      break;
    case ActionKind::Move:
    case ActionKind::Rename:
      o["from"] = v.from;
      o["to"] = v.to;
      break;
    case ActionKind::Mkdir:
      o["path"] = v.path;
      break;
  }
  return o;
}

ordered_json to_json(const DraftDto& v) {
  ordered_json o = ordered_json::object();
  o["id"] = v.id;
  o["status"] = v.status;
  o["actions"] = to_json(v.actions);
  o["summary"] = util::or_null<ordered_json>(v.summary);
  return o;
}

ordered_json to_json(const ApplyResultDto& v) {
  ordered_json o = ordered_json::object();
  o["action_index"] = v.action_index;
  o["ok"] = v.ok;
  o["error"] = util::or_null<ordered_json>(v.error);
  return o;
}

ordered_json to_json(const ApplyReportDto& v) {
  ordered_json o = ordered_json::object();
  // Copied as the caller set it, not worked out from the results.
  o["ok"] = v.ok;
  o["results"] = to_json(v.results);
  return o;
}

ordered_json to_json(const JobProgressEvent& v) {
  ordered_json o = ordered_json::object();
  o["job_id"] = v.job_id;
  // Progress values are independent: the percentage can be null while bytes_done holds a number.
  o["pct"] = pct_json(v.pct);
  o["bytes_done"] = util::or_null<ordered_json>(v.bytes_done);
  o["bytes_total"] = util::or_null<ordered_json>(v.bytes_total);
  o["message"] = util::or_null<ordered_json>(v.message);
  return o;
}

ordered_json to_json(const ScanFinishedEvent& v) {
  ordered_json o = ordered_json::object();
  o["volume_id"] = v.volume_id;
  o["cancelled"] = v.cancelled;
  o["files_seen"] = v.files_seen;
  o["dirs_seen"] = v.dirs_seen;
  o["errors_skipped"] = v.errors_skipped;
  o["hidden_skipped"] = v.hidden_skipped;
  o["message"] = v.message;
  o["job_id"] = v.job_id;
  o["failed"] = v.failed;
  // The record starts with "new", so a scan that ended otherwise reports that too unless its
  // sender sets another value.
  o["index"] = v.index;
  return o;
}

ordered_json to_json(const DraftUpdatedEvent& v) {
  ordered_json o = ordered_json::object();
  o["draft_id"] = v.draft_id;
  return o;
}

}  // namespace desktop
