#pragma once
// The files of the application data directory: "registry.db" (volumes, drafts, apply log) and one
// index per volume under "indexes" ("{id}.db"), plus the start-up routine that prepares them and
// moves an older single-file database aside.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "desktop/app/outcome.hpp"
#include "desktop/app/texts.hpp"

namespace desktop {

// Which file a path names (device and inode), to tell a file from one put in its place.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};
// The regular file at the path itself (a link is not followed), or nothing.
std::optional<FileId> file_id(const std::filesystem::path& path);

// The two paths the index-file operations need. Job threads get a copy, never the shared state.
struct DataLayout {
  std::filesystem::path registry_path;
  std::filesystem::path data_dir;

  // A new, migrated connection to "registry.db". When the data folder's disk is full or read-only, a
  // connection that only reads (an empty registry when there is none to read): listings still answer,
  // and every write fails, answered by the dispatcher as storage_refusal_text says.
  Outcome<core::Db> open_registry() const;
  // data_dir/indexes/{id}.db; the file need not exist.
  std::filesystem::path volume_index_path(std::int64_t volume_id) const;
  // Query-mode connection to the existing index, or the no-index message.
  Outcome<core::Db> open_volume_index(std::int64_t volume_id) const;
  // Drops the volume's cached query connection, replaces its index by an empty one holding only the
  // volume's row, and answers a writer connection to it.
  Outcome<core::Db> reset_volume_index(const core::Volume& volume) const;
  // Deletes the volume's registry row, then its index files. Running jobs are left alone.
  Outcome<void> remove_volume_completely(std::int64_t volume_id) const;

  // A scan writes the volume's next index beside the one in use, "{id}.db.scan" in "indexes": reads
  // keep answering from the index in use until the scan's takes its place, and a scan cancelled or
  // failed leaves it as it was. Only the job holding the volume's lock touches these files.
  std::filesystem::path scan_index_path(std::int64_t volume_id) const;
  // A writer connection to a new scan index holding only the volume's row; whatever a scan that never
  // ended left there is deleted first. Errors: "indexes dir: {}", or the engine's text.
  Outcome<core::Db> open_scan_index(const core::Volume& volume) const;
  // What a scan wrote into its scan index, checked before the file takes the place of the index.
  struct ScanWritten {
    std::optional<FileId> file;  // the file the scan's writer made (file_id right after open_scan_index)
    std::string root_path;       // the volume's root, as the file's volume row must name it
    std::uint64_t nodes = 0;     // the nodes the scan stored
  };
  // Puts the scan index in the place of the volume's index with one rename, after folding its log into
  // it and checking it: it must be the file the scan made, with sound pages, the volume's row and the
  // nodes the scan stored; else the error says what is wrong and nothing is installed. Under the query
  // cache's mutex: the cached connection of the volume is closed first, the old index's -wal and -shm
  // are deleted (or the whole file is set aside when it is no sound database), so no read meets the
  // files in between. Answers false, and installs nothing, when the volume's registry row is gone (the
  // volume was removed during the scan). On an error the scan index stays where it is, for the caller
  // to discard; the volume's index is untouched. REQUIRES: the volume's lock (VolumeLock) is held.
  Outcome<bool> install_scan_index(std::int64_t volume_id, const ScanWritten& written) const;
  // Deletes the scan index and its companions.
  void discard_scan_index(std::int64_t volume_id) const;
};

// Why nothing can be written in a folder: its disk is (all but) full, or it is read-only.
enum class StorageBlock { None, Full, ReadOnly };
StorageBlock storage_block(const std::filesystem::path& dir);

// The page's words for an engine error that comes from the data folder's disk refusing a write, or
// nothing when the error is another one or the disk takes writes.
std::optional<std::string> storage_refusal_text(const std::filesystem::path& data_dir, std::string_view error);
// The page's words for a data folder whose disk takes no writes now, or nothing when it does.
std::optional<std::string> storage_block_text(const std::filesystem::path& data_dir);

// Moves a file (or whatever stands at the path) out of the way under a new name beside it,
// "{name}.damaged-{UTC time}", with its "-wal" and "-shm" companions; answers the new path.
Outcome<std::filesystem::path> set_aside(const std::filesystem::path& path);

// True when something at the database path or its companions' is not a regular file, or the file is
// no sound SQLite database (see core::db::file_looks_damaged).
bool needs_setting_aside(const std::filesystem::path& db_path);

// True when something stands at the path that SQLite must not be given: anything but a regular file,
// a symbolic link of any kind included (the app never writes through a link at its own paths).
// Nothing there, or a file, answer false. Looks without opening or following.
bool stands_in_the_way(const std::filesystem::path& path);

// True when an engine error says the database file is damaged (malformed, or no database at all).
bool names_damage(std::string_view error);

// Whether an index file was made for the folder the registry knows under the id: its own volume row
// must name the same root. A registry made anew gives its first folders the ids of the old ones.
enum class IndexOwner {
  Same,
  Another,      // the index's row names another root, or the index has no row for the id
  NoVolume,     // the registry has no such folder (removed, or never there)
  Unconfirmed,  // the registry or the index's row could not be read
};
IndexOwner index_owner(const DataLayout& layout, std::int64_t volume_id, core::Db& index);

// Sets aside an index file that must not be read, with a line on standard error saying why.
void set_aside_index(const std::filesystem::path& index_path, std::string_view why);

// True when the database file is damaged somewhere behind a sound header: every page is read once
// (SQLite's quick check), so this costs a read of the whole file. A missing file is not damaged.
bool pages_damaged(const std::filesystem::path& db_path);

// True when the path names an existing regular file itself: a link, even to a file, is not one.
bool is_existing_regular_file(const std::filesystem::path& path);

// Deletes a database file and its "-wal", "-shm" and "-journal" companions (a link there goes itself,
// never its target); a failed deletion is logged to standard error and passed over.
void remove_sqlite_bundle(const std::filesystem::path& db_path);

// Deletes the scan indexes ("{id}.db.scan" and companions) a scan that ended without them left in the
// indexes folder (a process that died mid-scan). A scan file whose volume lock is held (a scan of
// another process on the same data folder) is left alone, with a line on standard error.
void remove_stale_scan_indexes(const std::filesystem::path& indexes_dir);

// Copies the legacy database's volume rows into the registry when the registry holds none. The check
// and the copies run in one write transaction, so a volume added meanwhile is never overwritten.
Outcome<void> import_volumes_from_legacy(const std::filesystem::path& legacy_path,
                                         const std::filesystem::path& registry_path);

// What start-up has to tell the user (in the page's language).
struct StartNotice {
  std::string id;
  std::string title;
  std::string body;
};

// Start-up: creates the data directory (named from then on by its canonical path: the databases are
// opened only through paths without links), prepares "registry.db", moves "varnholme.db" to
// "varnholme.db.legacy" (or deletes it when that archive exists) and imports its volumes on a thread
// of its own, creates "indexes". Answers the registry path. A registry or index that cannot be read
// is set aside and the start goes on with a fresh one; a disk that cannot be written leaves the
// registry to be read only. Either is added to `notices`.
Outcome<std::filesystem::path> init_registry(const std::filesystem::path& data_dir,
                                             std::vector<StartNotice>* notices = nullptr);

}  // namespace desktop
