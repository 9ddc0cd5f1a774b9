#pragma once
// The files of the application data directory: "registry.db" (volumes, drafts, apply log) and one
// index per volume under "indexes" ("{id}.db"), plus the start-up routine that prepares them and
// moves an older single-file database aside.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/db/db.hpp"
#include "desktop/app/outcome.hpp"
#include "desktop/app/texts.hpp"

namespace desktop {

// The two paths the index-file operations need. Job threads get a copy, never the shared state.
struct DataLayout {
  std::filesystem::path registry_path;
  std::filesystem::path data_dir;

  // A new, migrated connection to "registry.db".
  Outcome<core::Db> open_registry() const;
  // data_dir/indexes/{id}.db; the file need not exist.
  std::filesystem::path volume_index_path(std::int64_t volume_id) const;
  // Query-mode connection to the existing index, or the no-index message.
  Outcome<core::Db> open_volume_index(std::int64_t volume_id) const;
  // Drops the volume's cached query connection, replaces its index by an empty one holding only the
  // volume's row, and answers a writer connection to it.
  Outcome<core::Db> reset_volume_index(const core::Volume& volume) const;
  // Deletes the volume's index files and its registry row. Running jobs are left alone.
  Outcome<void> remove_volume_completely(std::int64_t volume_id) const;
};

// True when the path names an existing regular file (following links).
bool is_existing_regular_file(const std::filesystem::path& path);

// Deletes a database file and its "-wal" and "-shm" companions; a failed deletion is logged to
// standard error and passed over.
void remove_sqlite_bundle(const std::filesystem::path& db_path);

// Copies the legacy database's volume rows into the registry when the registry holds none. The check
// and the copies run in one write transaction, so a volume added meanwhile is never overwritten.
Outcome<void> import_volumes_from_legacy(const std::filesystem::path& legacy_path,
                                         const std::filesystem::path& registry_path);

// Start-up: creates the data directory, prepares "registry.db", moves "varnholme.db" to
// "varnholme.db.legacy" (or deletes it when that archive exists) and imports its volumes on a thread
// of its own, creates "indexes". Answers the registry path.
Outcome<std::filesystem::path> init_registry(const std::filesystem::path& data_dir);

}  // namespace desktop
