/*
 * Holds the schema script and brings a database file up to it. Db::migrate first asks
 * schema_complete, which only reads; if something is missing, ensure_column adds the late columns
 * to tables that already exist, and then the whole script runs and creates the rest. Completeness
 * is judged by the name lists below the script, not by the script itself, so a table or index
 * added to the script alone would not reach a file that already passes the check.
 */
#include "core/db/migrate.hpp"

#include <array>
#include <set>
#include <string>

namespace core {

namespace db {

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a new column needs an entry in
// late_columns as well. The sibling index maps a NULL parent to -1 because SQLite counts NULLs as
// distinct in a unique index: without it, two top-level nodes named "a" in one volume would both
// be accepted. apply_log and index_owed declare no foreign keys, so their rows outlive the draft
// or volume they name.
const std::string_view schema_v1 = R"sql(-- Varnholme SQLite schema v1 (M1a)
-- Every statement is idempotent: the script runs on every open that finds something missing.

PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS volumes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  root_path TEXT NOT NULL UNIQUE,
  label TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  last_scan_at TEXT,
  aggregates_valid INTEGER NOT NULL DEFAULT 1 CHECK (aggregates_valid IN (0, 1))
);

CREATE TABLE IF NOT EXISTS nodes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  volume_id INTEGER NOT NULL REFERENCES volumes(id) ON DELETE CASCADE,
  parent_id INTEGER REFERENCES nodes(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  path_hash INTEGER NOT NULL,
  is_dir INTEGER NOT NULL CHECK (is_dir IN (0, 1)),
  size_logical INTEGER NOT NULL DEFAULT 0,
  size_allocated INTEGER,
  mtime INTEGER,
  ctime INTEGER,
  inode INTEGER,
  nlink INTEGER,
  scan_gen INTEGER NOT NULL DEFAULT 0,
  depth INTEGER NOT NULL DEFAULT 0,
  CHECK (length(name) > 0)
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_nodes_sibling_name ON nodes (volume_id, ifnull(parent_id, -1), name);
CREATE INDEX IF NOT EXISTS idx_nodes_volume_parent ON nodes (volume_id, parent_id);
CREATE INDEX IF NOT EXISTS idx_nodes_volume_size ON nodes (volume_id, size_logical);
CREATE INDEX IF NOT EXISTS idx_nodes_path_hash ON nodes (volume_id, path_hash);
CREATE INDEX IF NOT EXISTS idx_nodes_volume_depth ON nodes (volume_id, is_dir, depth);

CREATE TABLE IF NOT EXISTS dir_aggregates (
  node_id INTEGER PRIMARY KEY REFERENCES nodes(id) ON DELETE CASCADE,
  total_size INTEGER NOT NULL DEFAULT 0,
  file_count INTEGER NOT NULL DEFAULT 0,
  dir_count INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS file_hashes (
  node_id INTEGER NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  algo TEXT NOT NULL,
  hex TEXT NOT NULL,
  hashed_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (node_id, algo)
);

CREATE TABLE IF NOT EXISTS hash_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  volume_id INTEGER NOT NULL REFERENCES volumes(id) ON DELETE CASCADE,
  state TEXT NOT NULL DEFAULT 'pending',
  min_size INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS dup_groups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  volume_id INTEGER NOT NULL REFERENCES volumes(id) ON DELETE CASCADE,
  size INTEGER NOT NULL,
  hash TEXT NOT NULL,
  file_count INTEGER NOT NULL DEFAULT 0,
  reclaimable INTEGER NOT NULL DEFAULT 0
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_dup_groups_vol_hash_size ON dup_groups (volume_id, hash, size);
CREATE INDEX IF NOT EXISTS idx_file_hashes_hex ON file_hashes (hex);

CREATE TABLE IF NOT EXISTS drafts (
  id TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  summary_json TEXT
);

CREATE TABLE IF NOT EXISTS draft_actions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  draft_id TEXT NOT NULL REFERENCES drafts(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  src TEXT,
  dst TEXT,
  bytes INTEGER,
  state TEXT NOT NULL DEFAULT 'pending'
);

CREATE TABLE IF NOT EXISTS apply_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  draft_id TEXT NOT NULL,
  action_id INTEGER,
  result TEXT NOT NULL,
  error TEXT,
  at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Changes an index still owes the disk after an action of a draft (kept in the registry only).
CREATE TABLE IF NOT EXISTS index_owed (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  volume_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  path TEXT NOT NULL,
  to_path TEXT,
  at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS schema_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

INSERT OR IGNORE INTO schema_meta (key, value) VALUES ('version', '1');
)sql";

namespace {

// Both tables_present and schema_complete require these. A name added here makes older files fail
// tables_present too, which is why newer tables go into late_tables.
constexpr std::array<std::string_view, 10> tables = {
    "volumes",    "nodes",  "dir_aggregates", "file_hashes", "hash_jobs",
    "dup_groups", "drafts", "draft_actions",  "apply_log",   "schema_meta",
};
// Only schema_complete asks for these. A file that lacks one still passes tables_present, and a
// writer's migrate() builds the index again.
constexpr std::array<std::string_view, 7> indexes = {
    "idx_nodes_sibling_name", "idx_nodes_volume_parent",      "idx_nodes_volume_size", "idx_nodes_path_hash",
    "idx_nodes_volume_depth", "idx_dup_groups_vol_hash_size", "idx_file_hashes_hex",
};

// Tables added after the first files were written. A file without one is still read (a query
// connection never adds it); a writer's migration adds it.
constexpr std::array<std::string_view, 1> late_tables = {"index_owed"};

// The declaration is pasted into the ALTER TABLE as SQL, so it must be constant text. SQLite
// accepts NOT NULL on an added column only with a non-null default.
struct ColumnCheck {
  std::string_view table, column, declaration;
};
// Columns added after the first files were written; they are added before the script runs, because
// the script's indexes name them.
constexpr std::array<ColumnCheck, 2> late_columns = {{
    {"nodes", "depth", "INTEGER NOT NULL DEFAULT 0"},
    {"volumes", "aggregates_valid", "INTEGER NOT NULL DEFAULT 1"},
}};

// A table that does not exist yields no rows and so answers false, not an error. The name must
// match exactly, case included.
Result<bool> has_column(Db& db, std::string_view table, std::string_view column) {
  // The table-valued form takes the name as a bound value, so no SQL text is assembled.
  auto st = db.prepare("SELECT name FROM pragma_table_info(?1)");
  if (!st) return fail(st.error());
  st->bind(1, table);
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return false;
    if (sqlite3_column_type(st->raw(), 0) != SQLITE_TEXT) continue;
    if (st->col_text(0) == column) return true;
  }
}

// Doubles each quote inside the name, so a"b becomes "a""b" and stays one identifier.
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

}  // namespace

Result<bool> table_exists(Db& db, std::string_view table) {
  auto st = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!st) return fail(st.error());
  st->bind(1, table);
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row && st->col_i64(0) > 0;
}

Status ensure_column(Db& db, std::string_view table, std::string_view column, std::string_view declaration) {
  auto exists = table_exists(db, table);
  if (!exists) return fail(exists.error());
  // A missing table counts as success: the script that follows in migrate() creates it with the
  // column already in place.
  if (!*exists) return {};
  auto has = has_column(db, table, column);
  if (!has) return fail(has.error());
  if (*has) return {};
  // Identifiers cannot be bound as parameters, so they are quoted into the text, giving for
  // instance ALTER TABLE "nodes" ADD COLUMN "depth" INTEGER NOT NULL DEFAULT 0; after which
  // existing rows read depth 0.
  std::string sql = "ALTER TABLE " + quote_ident(table) + " ADD COLUMN " + quote_ident(column) + " ";
  sql += declaration;
  sql += ';';
  return db.exec(sql);
}

// Collects the catalogue's names in one pass, then stops at the first one missing. False means
// that migrate() has work to do; an error means that the question could not be answered.
Result<bool> schema_complete(Db& db) {
  auto st = db.prepare("SELECT type, name FROM sqlite_master WHERE type IN ('table', 'index')");
  if (!st) return fail(st.error());
  std::set<std::string, std::less<>> have_tables, have_indexes;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    (st->col_text(0) == "table" ? have_tables : have_indexes).insert(st->col_text(1));
  }
  for (auto t : tables)
    if (!have_tables.contains(t)) return false;
  for (auto t : late_tables)
    if (!have_tables.contains(t)) return false;
  for (auto i : indexes)
    if (!have_indexes.contains(i)) return false;
  for (const auto& c : late_columns) {
    auto has = has_column(db, c.table, c.column);
    // Hands on either outcome as it stands: the error, or the false that marks the file
    // incomplete.
    if (!has || !*has) return has;
  }
  // Must come after the table checks: preparing this on a file without schema_meta would fail with
  // an error where the answer should be false.
  auto version = db.prepare("SELECT COUNT(*) FROM schema_meta WHERE key = 'version'");
  if (!version) return fail(version.error());
  auto row = version->step();
  if (!row) return fail(row.error());
  return *row && version->col_i64(0) > 0;
}

// Looks at the older tables only. Late tables, late columns and indexes are not tested, so true
// does not mean that schema_complete would agree.
Result<bool> tables_present(Db& db) {
  auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  if (!st) return fail(st.error());
  std::set<std::string, std::less<>> have;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    have.insert(st->col_text(0));
  }
  for (auto t : tables)
    if (!have.contains(t)) return false;
  return true;
}

}  // namespace db

Status Db::migrate() {
  // Success here says nothing about the file, since a query connection returns before any check.
  if (query_mode_) return {};
  // A complete file is left alone: running the script would take the write lock, and a query
  // connection must open while a scan holds it.
  auto complete = db::schema_complete(*this);
  if (!complete) return fail(complete.error());
  if (*complete) return {};
  // No transaction spans these steps, so unless the caller holds one, a failure leaves the columns
  // already added. A later call finds them present and carries on from there.
  for (const auto& c : db::late_columns) {
    if (auto s = db::ensure_column(*this, c.table, c.column, c.declaration); !s) return s;
  }
  return exec(db::schema_v1);
}

}  // namespace core
