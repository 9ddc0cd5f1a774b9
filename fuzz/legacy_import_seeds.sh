#!/usr/bin/env bash
# Writes the seed corpus of the legacy_import target: small SQLite files as an earlier version left
# them in the data directory, so that the fuzzer starts from inputs that reach the volume import.
#   fuzz/legacy_import_seeds.sh     (needs the sqlite3 command-line tool)
set -euo pipefail
cd "$(dirname "$0")"
out=corpus/legacy_import
# The schema as the app writes it today, taken from the migration itself.
schema=$(sed -n '/R"sql(/,/)sql"/p' ../core/db/migrate.cpp | sed '1s/.*R"sql(//; $d')

make_db() {  # name sql
  rm -f "$out/$1"
  # Small pages keep the files small; a rollback journal, as a file copied out of the data folder.
  sqlite3 "$out/$1" "PRAGMA page_size = 512; PRAGMA journal_mode = DELETE; $2" >/dev/null
  sqlite3 "$out/$1" "VACUUM;"
}

volumes_rows="
INSERT INTO volumes (id, root_path, label, created_at, last_scan_at) VALUES
  (1, '/home/ayse', 'Belgeler', '2024-04-30 09:12:00', '2024-05-01 10:00:00'),
  (7, '/media/yedek/Fotoğraflar', NULL, '2024-04-30 09:13:00', NULL),
  (12, '/mnt/arşiv \"eski\"', 'dış disk', '2023-11-01 08:00:00', '2023-11-30 22:15:09');"

# Today's schema with three volumes and one scanned folder.
make_db schema_v1_volumes "$schema
DELETE FROM schema_meta;
INSERT INTO schema_meta (key, value) VALUES ('version', '1');
$volumes_rows
INSERT INTO nodes (id, volume_id, parent_id, name, path_hash, is_dir, size_logical, depth)
  VALUES (1, 1, NULL, 'home', 42, 1, 4096, 0), (2, 1, 1, 'rapor.pdf', 43, 0, 1200, 1);"

# Today's schema with no volume: nothing to import.
make_db schema_v1_empty "$schema"

# The first files: volumes and nodes without the columns added later (aggregates_valid, depth) and
# without the tables of the duplicate finder and the drafts; the migration completes them.
make_db before_late_columns "
CREATE TABLE volumes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  root_path TEXT NOT NULL UNIQUE,
  label TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  last_scan_at TEXT
);
CREATE TABLE nodes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  volume_id INTEGER NOT NULL REFERENCES volumes(id) ON DELETE CASCADE,
  parent_id INTEGER REFERENCES nodes(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  path_hash INTEGER NOT NULL,
  is_dir INTEGER NOT NULL CHECK (is_dir IN (0, 1)),
  size_logical INTEGER NOT NULL DEFAULT 0,
  size_allocated INTEGER, mtime INTEGER, ctime INTEGER, inode INTEGER, nlink INTEGER,
  scan_gen INTEGER NOT NULL DEFAULT 0,
  CHECK (length(name) > 0)
);
CREATE INDEX idx_nodes_volume_parent ON nodes (volume_id, parent_id);
$volumes_rows"

old_volumes="
CREATE TABLE volumes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  root_path TEXT NOT NULL UNIQUE,
  label TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  last_scan_at TEXT
);"

# A volumes table alone, one id far from the others.
make_db volumes_only "$old_volumes
INSERT INTO volumes (id, root_path, label, created_at, last_scan_at) VALUES
  (3, '/srv/veri', 'sunucu', '2022-01-01 00:00:00', 'dün'),
  (9223372036854775807, '/tmp/son', '', '2022-01-01 00:00:00', '');"

# Values of other types than the app writes (an integer label, a blob path): the listing refuses them.
make_db odd_types "$old_volumes
INSERT INTO volumes (id, root_path, label, created_at, last_scan_at) VALUES
  (3, '/srv/veri', 2024, '2022-01-01 00:00:00', NULL),
  (4, CAST('/tmp/ikili' AS BLOB), NULL, '2022-01-01 00:00:00', NULL);"
ls -l "$out"
