/*
 * Reads and writes the rows of the volumes table for Db. The lookups that return a Volume share
 * one column list, which read_volume_row decodes by position. A missing row means something
 * different from method to method: an error in get_volume, an empty optional in
 * find_volume_by_path, true in volume_scan_complete. The aggregates_valid flag is not part of
 * Volume and has its own setter and reader.
 */
#include "core/db/volumes.hpp"

#include <fmt/core.h>

#include "util/text.hpp"

namespace core {

namespace db {

// Expects a statement already stepped onto a row, with id, root_path, label and last_scan_at at
// indexes 0 to 3. The first column that fails to read ends it, and no partial Volume is returned.
Result<Volume> read_volume_row(const db::Stmt& st) {
  Volume v;
  auto id = st.get_i64(0);
  if (!id) return fail(id.error());
  v.id = *id;
  auto root = st.get_text(1);
  if (!root) return fail(root.error());
  v.root_path = std::move(*root);
  auto label = st.get_opt_text(2);
  if (!label) return fail(label.error());
  v.label = std::move(*label);
  auto last = st.get_opt_text(3);
  if (!last) return fail(last.error());
  v.last_scan_at = std::move(*last);
  return v;
}

std::string volume_not_found_message(std::int64_t id) { return fmt::format("volume {}", id); }

}  // namespace db

namespace {

// Callers append their own WHERE or ORDER BY. Changing the column order here means changing the
// indexes in read_volume_row.
constexpr std::string_view select_volume = "SELECT id, root_path, label, last_scan_at FROM volumes";

}  // namespace

Result<Volume> Db::get_volume(std::int64_t id) {
  auto st = cached(std::string(select_volume) + " WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(Error::not_found(db::volume_not_found_message(id)));
  return db::read_volume_row(*st);
}

// No volumes gives an empty vector; a failure midway discards the rows read so far.
Result<std::vector<Volume>> Db::list_volumes() {
  auto st = prepare(std::string(select_volume) + " ORDER BY id ASC");
  if (!st) return fail(st.error());
  std::vector<Volume> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    auto v = db::read_volume_row(*st);
    if (!v) return fail(v.error());
    out.push_back(std::move(*v));
  }
}

Result<std::int64_t> Db::insert_volume(const std::filesystem::path& root_path) {
  const std::string& text = root_path.native();
  if (!util::valid_utf8(text)) return fail(Error::invalid_argument("root_path is not valid UTF-8"));
  auto st = prepare("INSERT INTO volumes (root_path) VALUES (?1)");
  if (!st) return fail(st.error());
  st->bind(1, text);
  if (auto s = st->run(); !s) return fail(s.error());
  // The last rowid belongs to the connection, so it must be read before anything else inserts on
  // it.
  return sqlite3_last_insert_rowid(conn_);
}

Status Db::upsert_volume_row(std::int64_t id, std::string_view root_path, const std::optional<std::string>& label,
                             const std::optional<std::string>& last_scan_at) {
  // A known id is updated in place, which leaves aggregates_valid as it was. The label is always
  // overwritten, but a missing last_scan_at keeps the stored one: a row with label "a" and a scan
  // time, upserted with neither, loses the label and keeps the time.
  auto st = prepare(
      "INSERT INTO volumes (id, root_path, label, last_scan_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(id) DO UPDATE SET root_path = excluded.root_path, label = excluded.label, "
      "last_scan_at = COALESCE(excluded.last_scan_at, volumes.last_scan_at)");
  if (!st) return fail(st.error());
  st->bind(1, id).bind(2, root_path).bind(3, label).bind(4, last_scan_at);
  return st->run();
}

Result<std::optional<Volume>> Db::find_volume_by_path(std::string_view root_path) {
  auto st = cached(std::string(select_volume) + " WHERE root_path = ?1");
  if (!st) return fail(st.error());
  st->bind(1, root_path);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Volume>{};
  auto v = db::read_volume_row(*st);
  if (!v) return fail(v.error());
  return std::optional<Volume>{std::move(*v)};
}

// An unknown id changes no row and still succeeds, unlike in set_volume_last_scan.
Status Db::set_aggregates_valid(std::int64_t id, bool valid) {
  auto st = prepare("UPDATE volumes SET aggregates_valid = ?2 WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, id).bind(2, valid);
  return st->run();
}

Result<bool> Db::volume_scan_complete(std::int64_t id) {
  auto st = cached("SELECT aggregates_valid FROM volumes WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error());
  // A volume without a row counts as complete, so true does not prove that the id exists.
  if (!*row) return true;
  auto valid = st->get_i64(0);
  if (!valid) return fail(valid.error());
  return *valid != 0;
}

Status Db::set_volume_last_scan(std::int64_t id) {
  auto st = prepare("UPDATE volumes SET last_scan_at = datetime('now') WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, id);
  if (auto s = st->run(); !s) return s;
  // SQLite counts the rows the UPDATE matched, even if the new time equals the old one, so 0 means
  // that the id is absent.
  if (sqlite3_changes(conn_) == 0) return fail(Error::not_found(db::volume_not_found_message(id)));
  return {};
}

// With foreign keys off, SQLite neither cascades to rows that refer to the volume nor checks them.
// Only the volumes row goes; such rows are the caller's concern.
Status Db::delete_volume_row_fast(std::int64_t id) {
  return db::with_foreign_keys_off(*this, [&]() -> Status {
    auto st = prepare("DELETE FROM volumes WHERE id = ?1");
    if (!st) return fail(st.error());
    st->bind(1, id);
    if (auto s = st->run(); !s) return s;
    if (sqlite3_changes(conn_) == 0) return fail(Error::not_found(db::volume_not_found_message(id)));
    return {};
  });
}

}  // namespace core
