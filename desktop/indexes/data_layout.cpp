#include "desktop/indexes/data_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/db/migrate.hpp"
#include "desktop/indexes/query_cache.hpp"
#include "desktop/indexes/volume_lock.hpp"
#include "util/private_file.hpp"
#include "util/text.hpp"

namespace desktop {

namespace fs = std::filesystem;

namespace {

std::string ec_text(const std::error_code& ec) { return util::io_error_text(ec.value()); }

Outcome<core::Db> open_migrated(const fs::path& path) {
  auto db = core::Db::open(path);
  if (!db) return std::unexpected(db.error().text());
  if (auto m = db->migrate(); !m) return std::unexpected(m.error().text());
  return std::move(*db);
}

bool status_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

bool stands_in_the_way(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

namespace {

bool bundle_in_the_way(const fs::path& path) {
  return stands_in_the_way(path) || stands_in_the_way(path.native() + "-wal") ||
         stands_in_the_way(path.native() + "-shm");
}

}  // namespace

bool needs_setting_aside(const fs::path& db_path) {
  for (const std::string& p : {db_path.native(), db_path.native() + "-wal", db_path.native() + "-shm"}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return true;
  }
  return core::db::file_looks_damaged(db_path);
}

bool names_damage(std::string_view error) {
  static const std::string corrupt = core::Error::sqlite(sqlite3_errstr(SQLITE_CORRUPT)).text();
  static const std::string not_a_db = core::Error::sqlite(sqlite3_errstr(SQLITE_NOTADB)).text();
  static const std::string schema = core::Error::sqlite("malformed database schema").text();
  return error == not_a_db || error.starts_with(corrupt) || error.starts_with(schema);
}

IndexOwner index_owner(const DataLayout& layout, std::int64_t volume_id, core::Db& index) {
  // Asked while every index read waits: a connection that neither migrates nor waits on a writer for
  // long, where the registry is a plain file on a disk that takes writes.
  auto reg = [&]() -> Outcome<core::Db> {
    if (!bundle_in_the_way(layout.registry_path) && storage_block(layout.data_dir) == StorageBlock::None) {
      if (auto db = core::Db::open_for_query(layout.registry_path)) return std::move(*db);
    }
    return layout.open_registry();
  }();
  if (!reg) return IndexOwner::Unconfirmed;
  auto registered = reg->get_volume(volume_id);
  if (!registered)
    return registered.error().kind == core::ErrorKind::NotFound ? IndexOwner::NoVolume : IndexOwner::Unconfirmed;
  auto own = index.get_volume(volume_id);
  if (!own) return own.error().kind == core::ErrorKind::NotFound ? IndexOwner::Another : IndexOwner::Unconfirmed;
  return own->root_path == registered->root_path ? IndexOwner::Same : IndexOwner::Another;
}

void set_aside_index(const fs::path& index_path, std::string_view why) {
  if (auto moved = set_aside(index_path))
    std::fprintf(stderr, "varnholme: %.*s; set aside as %s\n", static_cast<int>(why.size()), why.data(),
                 moved->c_str());
  else
    std::fprintf(stderr, "varnholme: %s\n", moved.error().c_str());
}

bool pages_damaged(const fs::path& db_path) {
  if (!is_existing_regular_file(db_path)) return false;
  // A connection that only reads: a damaged file is left exactly as it is (no checkpoint on close).
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  bool damaged = false;
  sqlite3_stmt* st = nullptr;
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(conn, "PRAGMA quick_check(1)", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    const auto* verdict = rc == SQLITE_ROW ? sqlite3_column_text(st, 0) : nullptr;
    damaged = verdict && std::string_view(reinterpret_cast<const char*>(verdict)) != "ok";
  }
  if (rc != SQLITE_OK && rc != SQLITE_ROW) damaged = (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return damaged;
}

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool is_existing_regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Below this much free space SQLite cannot be counted on to write (its shared-memory file alone
// takes 32 KiB), so the disk counts as full.
constexpr std::uint64_t kLeastFreeBytes = 1u << 20;

// An empty registry that cannot be written to, for a data folder that has none and cannot get one.
Outcome<core::Db> empty_read_only_registry() {
  auto db = open_migrated(":memory:");
  if (!db) return db;
  if (auto s = db->exec("PRAGMA query_only = ON;"); !s) return std::unexpected(s.error().text());
  return db;
}

// Every page read once: true on "ok", false when the file is damaged somewhere behind its header.
Outcome<bool> pages_sound(core::Db& db) {
  auto st = db.prepare("PRAGMA quick_check(1)");
  if (!st) return std::unexpected(st.error().text());
  auto row = st->step();
  if (!row) return std::unexpected(row.error().text());
  return *row && st->col_text(0) == "ok";
}

// The registry opened where it stands, only to be read: nothing when there is none yet (or it holds
// no table yet: created moments before the disk filled), an error when it is no file or no sound
// database. Never gives SQLite what is no file.
Outcome<std::optional<core::Db>> read_registry_in_place(const fs::path& path) {
  const std::string unreadable = core::Error::sqlite(sqlite3_errstr(SQLITE_CORRUPT)).text();
  if (bundle_in_the_way(path) || core::db::file_looks_damaged(path)) return std::unexpected(unreadable);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return std::nullopt;
  auto db = core::Db::open_read_only(path);
  if (!db) return std::unexpected(db.error().text());
  auto ready = core::db::tables_present(*db);
  if (!ready) return std::unexpected(ready.error().text());
  if (!*ready) return std::nullopt;
  auto sound = pages_sound(*db);
  if (!sound) return std::unexpected(sound.error());
  if (!*sound) return std::unexpected(unreadable);
  return std::optional<core::Db>(std::move(*db));
}

// On a disk that takes no writes a registry that cannot be set aside stays where it is, unread: it
// reads as an empty registry (start-up has told the user).
Outcome<core::Db> open_registry_for_reading(const fs::path& path) {
  auto db = read_registry_in_place(path);
  if (!db || !*db) return empty_read_only_registry();
  return std::move(**db);
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

}  // namespace

StorageBlock storage_block(const fs::path& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return StorageBlock::None;
  if ((vfs.f_flag & ST_RDONLY) != 0) return StorageBlock::ReadOnly;
  if (::access(dir.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES)) return StorageBlock::ReadOnly;
  if (static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize < kLeastFreeBytes) return StorageBlock::Full;
  return StorageBlock::None;
}

std::optional<std::string> storage_refusal_text(const fs::path& data_dir, std::string_view error) {
  // The texts SQLite gives a write the disk refused, and the one of a write on a read-only connection.
  static const std::string refusals[] = {
      core::Error::sqlite(sqlite3_errstr(SQLITE_READONLY)).text(),
      core::Error::sqlite(sqlite3_errstr(SQLITE_FULL)).text(),
      core::Error::sqlite(sqlite3_errstr(SQLITE_IOERR)).text(),
      core::Error::sqlite(sqlite3_errstr(SQLITE_CANTOPEN)).text(),
  };
  // A settings file written by the command itself meets the disk as the operating system words it,
  // after a prefix naming what was written ("write ai settings: ...").
  static const std::string os_refusals[] = {
      util::io_error_text(EROFS),
      util::io_error_text(ENOSPC),
      util::io_error_text(EDQUOT),
  };
  const bool refused = std::find(std::begin(refusals), std::end(refusals), error) != std::end(refusals) ||
                       std::any_of(std::begin(os_refusals), std::end(os_refusals),
                                   [&](const std::string& t) { return error.ends_with(t); });
  if (data_dir.empty() || !refused) return std::nullopt;
  return storage_block_text(data_dir);
}

std::optional<std::string> storage_block_text(const fs::path& data_dir) {
  switch (storage_block(data_dir)) {
    case StorageBlock::Full:
      return std::string(kDiskFullMessage);
    case StorageBlock::ReadOnly:
      return std::string(kReadOnlyDiskMessage);
    case StorageBlock::None:
      break;
  }
  return std::nullopt;
}

Outcome<fs::path> set_aside(const fs::path& path) {
  const std::string stamp = utc_stamp();
  fs::path target = path;
  target += ".damaged-" + stamp;
  struct stat st {};
  for (int n = 2; ::lstat(target.c_str(), &st) == 0; ++n) {
    target = path;
    target += fmt::format(".damaged-{}-{}", stamp, n);
  }
  if (::lstat(path.c_str(), &st) == 0 && ::rename(path.c_str(), target.c_str()) != 0)
    return std::unexpected(fmt::format("set aside {}: {}", path.string(), util::io_error_text(errno)));
  // The companions belong to the file set aside: beside a new file they would be read as its own.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string from = path.native() + suffix;
    if (::lstat(from.c_str(), &st) != 0) continue;
    if (::rename(from.c_str(), (target.native() + suffix).c_str()) != 0)
      return std::unexpected(fmt::format("set aside {}: {}", from, util::io_error_text(errno)));
  }
  return target;
}

Outcome<core::Db> DataLayout::open_registry() const {
  // Start-up set aside whatever stood in the way, unless the disk refused: SQLite is never given it.
  if (bundle_in_the_way(registry_path)) {
    if (storage_block(data_dir) != StorageBlock::None) return open_registry_for_reading(registry_path);
    return std::unexpected(core::Error::sqlite(sqlite3_errstr(SQLITE_CANTOPEN)).text());
  }
  auto db = open_migrated(registry_path);
  if (db || storage_block(data_dir) == StorageBlock::None) return db;
  auto reading = open_registry_for_reading(registry_path);
  if (!reading) return db;
  return reading;
}

fs::path DataLayout::volume_index_path(std::int64_t volume_id) const {
  return data_dir / "indexes" / (std::to_string(volume_id) + ".db");
}

Outcome<core::Db> DataLayout::open_volume_index(std::int64_t volume_id) const {
  const fs::path path = volume_index_path(volume_id);
  if (!is_existing_regular_file(path)) return std::unexpected(std::string(kNoIndexMessage));
  auto db = core::Db::open_for_query(path);
  if (!db) return std::unexpected(db.error().text());
  if (auto m = db->migrate(); !m) return std::unexpected(m.error().text());
  // A file a scan is still creating is no index yet.
  if (auto ready = core::db::tables_present(*db); !ready || !*ready)
    return std::unexpected(std::string(kNoIndexMessage));
  // Another folder's index (left under this id by a registry made anew) is never read.
  const IndexOwner owner = index_owner(*this, volume_id, *db);
  if (owner == IndexOwner::Same || owner == IndexOwner::Unconfirmed) return std::move(*db);
  if (owner == IndexOwner::Another) {
    { const core::Db closing = std::move(*db); }
    invalidate_volume_query_cache_and(volume_id, [&] { set_aside_index(path, "another folder's index"); });
  }
  return std::unexpected(std::string(kNoIndexMessage));
}

Outcome<core::Db> DataLayout::reset_volume_index(const core::Volume& volume) const {
  const fs::path path = volume_index_path(volume.id);
  if (auto made = util::make_private_dir(path.parent_path()); !made) {
    invalidate_volume_query_cache(volume.id);
    return std::unexpected(fmt::format("indexes dir: {}", made.error()));
  }
  // The old files go while the cache is locked, so no read can open them again in between. Whatever
  // stands there and is no sound database (a folder, a file cut short) is kept under another name.
  invalidate_volume_query_cache_and(volume.id, [&] {
    if (needs_setting_aside(path) || pages_damaged(path)) {
      if (auto moved = set_aside(path))
        std::fprintf(stderr, "varnholme: unreadable index set aside as %s\n", moved->c_str());
      else
        std::fprintf(stderr, "varnholme: %s\n", moved.error().c_str());
    }
    remove_sqlite_bundle(path);
  });
  auto db = open_migrated(path);
  if (!db) return db;
  if (auto s = db->upsert_volume_row(volume.id, volume.root_path, volume.label, volume.last_scan_at); !s) {
    return std::unexpected(s.error().text());
  }
  return db;
}

Outcome<void> DataLayout::remove_volume_completely(std::int64_t volume_id) const {
  // The row first: when the registry takes no write (a full disk), the volume stays whole.
  auto reg = open_registry();
  if (!reg) return std::unexpected(reg.error());
  if (auto s = reg->delete_volume_row_fast(volume_id); !s && s.error().kind != core::ErrorKind::NotFound) {
    return std::unexpected(s.error().text());
  }
  invalidate_volume_query_cache_and(volume_id, [&] { remove_sqlite_bundle(volume_index_path(volume_id)); });
  return {};
}

namespace {

constexpr std::string_view kScanIndexSuffix = ".scan";

// Whether the scan file holds what its scan wrote: sound pages, the volume's own row, every node
// the scan stored. Asked with the log folded in: a file damaged while it was written fails here and
// never takes the place of an index.
Outcome<void> check_scan_file(core::Db& db, const fs::path& path, std::int64_t volume_id,
                              const DataLayout::ScanWritten& written) {
  const auto refused = [&](const std::string& why) -> Outcome<void> {
    return std::unexpected(fmt::format("scan index {}: {}", path.string(), why));
  };
  auto sound = pages_sound(db);
  if (!sound) return refused(sound.error());
  if (!*sound) return refused("its pages are damaged");
  auto own = db.get_volume(volume_id);
  if (!own)
    return refused(own.error().kind == core::ErrorKind::NotFound ? fmt::format("no row of volume {}", volume_id)
                                                                 : own.error().text());
  if (own->root_path != written.root_path)
    return refused(fmt::format("its volume row names {}, not {}", own->root_path, written.root_path));
  auto count = db.prepare("SELECT COUNT(*) FROM nodes WHERE volume_id = ?1");
  if (!count) return refused(count.error().text());
  count->bind(1, volume_id);
  auto row = count->step();
  if (!row) return refused(row.error().text());
  const auto nodes = static_cast<std::uint64_t>(count->col_i64(0));
  if (nodes != written.nodes)
    return refused(fmt::format("it holds {} nodes where the scan stored {}", nodes, written.nodes));
  return {};
}

// Moves the log's pages into the file, checks the file (check_scan_file) and deletes the log and its
// shared memory, so that the file alone holds the index and a rename moves all of it. The file keeps
// WAL in its header, as every index does: a reader that opened it in another mode would rewrite that
// header on its first open.
Outcome<void> fold_log_and_check(const fs::path& path, std::int64_t volume_id, const DataLayout::ScanWritten& written) {
  if (core::db::file_looks_damaged(path))
    return std::unexpected(fmt::format("scan index {}: its pages are damaged", path.string()));
  {
    auto db = core::Db::open(path);
    if (!db) return std::unexpected(db.error().text());
    for (const char* mode : {"delete", "wal"}) {
      auto st = db->prepare(fmt::format("PRAGMA journal_mode = {}", mode));
      if (!st) return std::unexpected(st.error().text());
      auto row = st->step();
      if (!row) return std::unexpected(row.error().text());
      if (!*row || st->col_text(0) != mode)
        return std::unexpected(fmt::format("scan index {}: its log could not be folded in", path.string()));
      st = core::db::Stmt();
      // The whole file, without a log beside it: what the rename would put in place.
      if (std::string_view(mode) == "delete") {
        if (auto checked = check_scan_file(*db, path, volume_id, written); !checked) return checked;
      }
    }
  }  // the only connection: closing it deletes the empty log and the shared memory
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string companion = path.native() + suffix;
    struct stat st {};
    if (::stat(companion.c_str(), &st) != 0) continue;
    if (st.st_size > 0 && std::string_view(suffix) == "-wal")
      return std::unexpected(fmt::format("scan index {}: its log could not be folded in", path.string()));
    ::unlink(companion.c_str());
  }
  return {};
}

// A rename is only as durable as the folder entry: without this a power cut may bring back the old name.
void sync_to_disk(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  if (::fsync(fd) != 0)
    std::fprintf(stderr, "varnholme: fsync %s: %s\n", path.c_str(), util::io_error_text(errno).c_str());
  ::close(fd);
}

// False only when the registry says the volume is gone; a registry that cannot be read cannot say so.
bool still_registered(const fs::path& registry_path, std::int64_t volume_id) {
  auto reg = core::Db::open(registry_path);
  if (!reg || !reg->migrate()) return true;
  auto volume = reg->get_volume(volume_id);
  return volume || volume.error().kind != core::ErrorKind::NotFound;
}

// Clears the place of an index for a new file: a stale log beside it would be read as the new file's.
// `pages_found_damaged`: what a check of its pages said, asked before the caller held every read.
Outcome<void> clear_index_place(const fs::path& path, bool pages_found_damaged) {
  if (needs_setting_aside(path) || (pages_found_damaged && is_existing_regular_file(path))) {
    if (auto moved = set_aside(path))
      std::fprintf(stderr, "varnholme: unreadable index set aside as %s\n", moved->c_str());
    else
      return std::unexpected(moved.error());
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string companion = path.native() + suffix;
    if (::unlink(companion.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(fmt::format("remove {}: {}", companion, util::io_error_text(errno)));
  }
  return {};
}

}  // namespace

fs::path DataLayout::scan_index_path(std::int64_t volume_id) const {
  fs::path path = volume_index_path(volume_id);
  path += kScanIndexSuffix;
  return path;
}

Outcome<core::Db> DataLayout::open_scan_index(const core::Volume& volume) const {
  const fs::path path = scan_index_path(volume.id);
  if (auto made = util::make_private_dir(path.parent_path()); !made)
    return std::unexpected(fmt::format("indexes dir: {}", made.error()));
  remove_sqlite_bundle(path);
  auto db = open_migrated(path);
  if (!db) return db;
  if (auto s = db->upsert_volume_row(volume.id, volume.root_path, volume.label, volume.last_scan_at); !s)
    return std::unexpected(s.error().text());
  return db;
}

Outcome<bool> DataLayout::install_scan_index(std::int64_t volume_id, const ScanWritten& written) const {
  const fs::path from = scan_index_path(volume_id);
  const fs::path to = volume_index_path(volume_id);
  // Only the file the scan's writer made: not one made in its place since, by anybody.
  if (file_id(from) != written.file)
    return std::unexpected(fmt::format("scan index {}: replaced or removed while the scan wrote it", from.string()));
  if (auto folded = fold_log_and_check(from, volume_id, written); !folded) return std::unexpected(folded.error());
  sync_to_disk(from);
  // The index in place is checked before every read waits on the swap: the check reads the whole
  // file, on millions of nodes for seconds to half a minute. Nothing writes it meanwhile (the scan
  // holds the volume); a read that finds it damaged in between sets it aside itself.
  const bool damaged_in_place = pages_damaged(to);
  Outcome<bool> out = true;
  invalidate_volume_query_cache_and(volume_id, [&] {
    // A removal deletes the row before it takes this mutex to delete the files: with the row still
    // there, the file put in place here is deleted with the others.
    if (!still_registered(registry_path, volume_id)) {
      out = false;
      return;
    }
    if (auto cleared = clear_index_place(to, damaged_in_place); !cleared) {
      out = std::unexpected(cleared.error());
      return;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
      out = std::unexpected(fmt::format("rename {} to {}: {}", from.string(), to.string(), util::io_error_text(errno)));
      return;
    }
  });
  // Reads may open the new file before the folder's entry is on the disk.
  if (out && *out) sync_to_disk(to.parent_path());
  return out;
}

void DataLayout::discard_scan_index(std::int64_t volume_id) const { remove_sqlite_bundle(scan_index_path(volume_id)); }

void remove_stale_scan_indexes(const fs::path& indexes_dir) {
  // The files by the index they were to replace: "7.db.scan-wal" belongs to "7.db".
  std::map<fs::path, std::vector<fs::path>> by_index;
  std::error_code ec;
  for (fs::directory_iterator it(indexes_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec)) continue;
    for (const char* suffix : {".scan", ".scan-wal", ".scan-shm", ".scan-journal"}) {
      const std::string_view s(suffix);
      if (name.size() > s.size() + 3 && name.ends_with(s) &&
          std::string_view(name).substr(0, name.size() - s.size()).ends_with(".db"))
        by_index[indexes_dir / name.substr(0, name.size() - s.size())].push_back(it->path());
    }
  }
  for (const auto& [index, files] : by_index) {
    // A scan holds its volume's lock for as long as its file lives: a file whose lock can be had is
    // one nobody writes any more. One held belongs to a scan of another process on this data folder.
    auto held = VolumeLock::try_acquire(index);
    if (!held) {
      std::fprintf(stderr, "varnholme: %s is being written by a scan of another process; left alone\n",
                   files.front().c_str());
      continue;
    }
    for (const auto& f : files) {
      if (::unlink(f.c_str()) != 0)
        std::fprintf(stderr, "varnholme: could not remove %s: %s\n", f.c_str(), util::io_error_text(errno).c_str());
    }
  }
}

void remove_sqlite_bundle(const fs::path& db_path) {
  const std::string base = db_path.string();
  // A rollback journal is left only by a process that ended while a scan's log was folded in; beside
  // a database made anew under the name it would be rolled back into it.
  for (const std::string& p : {base, base + "-wal", base + "-shm", base + "-journal"}) {
    // A link goes itself, also one that leads nowhere: left there, no database could be made anew.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (::unlink(p.c_str()) != 0) {
      std::fprintf(stderr, "varnholme: could not remove %s: %s\n", p.c_str(), util::io_error_text(errno).c_str());
    }
  }
}

namespace {

// Ends the import's transaction on a way out that failed already; a failed rollback is logged, and
// SQLite rolls back by itself when the connection closes.
void roll_back(core::Db& reg) {
  if (auto s = reg.exec("ROLLBACK;"); !s)
    std::fprintf(stderr, "varnholme: legacy import rollback: %s\n", s.error().text().c_str());
}

}  // namespace

Outcome<void> import_volumes_from_legacy(const fs::path& legacy_path, const fs::path& registry_path) {
  if (!is_existing_regular_file(legacy_path)) return {};
  std::vector<core::Volume> legacy;
  {
    auto db = open_migrated(legacy_path);
    if (!db) return std::unexpected(db.error());
    auto rows = db->list_volumes();
    if (!rows) return std::unexpected(rows.error().text());
    legacy = std::move(*rows);
  }
  auto reg = open_migrated(registry_path);
  if (!reg) return std::unexpected(reg.error());
  // One write transaction from the emptiness check to the last copy: a volume registered by a command
  // meanwhile either comes first (nothing is copied) or waits for the copies.
  if (auto s = reg->exec("BEGIN IMMEDIATE;"); !s) return std::unexpected(s.error().text());
  auto present = reg->list_volumes();
  if (!present || !present->empty()) {
    roll_back(*reg);
    if (!present) return std::unexpected(present.error().text());
    return {};
  }
  for (const auto& v : legacy) {
    // A failed row is skipped: the other volumes still come over.
    if (auto s = reg->upsert_volume_row(v.id, v.root_path, v.label, v.last_scan_at); !s)
      std::fprintf(stderr, "varnholme: legacy volume %s not imported: %s\n", v.root_path.c_str(),
                   s.error().text().c_str());
  }
  if (auto s = reg->exec("COMMIT;"); !s) {
    roll_back(*reg);
    return std::unexpected(s.error().text());
  }
  return {};
}

namespace {

void tell(std::vector<StartNotice>* notices, StartNotice notice) {
  std::fprintf(stderr, "varnholme: %s: %s\n", notice.title.c_str(), notice.body.c_str());
  if (notices) notices->push_back(std::move(notice));
}

// A sound registry opened and read through, or the reason it is not.
Outcome<void> check_registry(const fs::path& registry) {
  if (core::db::file_looks_damaged(registry)) return std::unexpected(std::string(sqlite3_errstr(SQLITE_CORRUPT)));
  auto db = open_migrated(registry);
  if (!db) return std::unexpected(db.error());
  // A registry cut short or overwritten in part shows here, not in a command.
  auto sound = pages_sound(*db);
  if (!sound) return std::unexpected(sound.error());
  if (!*sound) return std::unexpected(std::string(sqlite3_errstr(SQLITE_CORRUPT)));
  return {};
}

// A registry of no bytes and no log: what a start that ended while it made the file leaves, and also
// what a registry emptied by a failing disk or a stray tool looks like. Opened, it would read as a new
// registry and the folders would be gone without a word.
bool empty_registry_file(const fs::path& registry) {
  struct stat st {};
  if (::lstat(registry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return false;
  struct stat wal {};
  const std::string log = registry.native() + "-wal";
  return ::lstat(log.c_str(), &wal) != 0 || wal.st_size == 0;
}

bool is_damage_text(const std::string& text) {
  return text == sqlite3_errstr(SQLITE_CORRUPT) || text == sqlite3_errstr(SQLITE_NOTADB) || names_damage(text);
}

// Sets aside whatever makes the registry unusable: a companion that is no file goes alone (the
// registry beside it may be sound); a registry that is no file, or no sound database, goes with its
// companions. Kept, never deleted: the user (or support) may still get drafts or folders out of it.
// Where the disk refuses the move, start-up goes on with the registry read as an empty one.
Outcome<void> prepare_registry(const fs::path& data_dir, const fs::path& registry, std::vector<StartNotice>* notices) {
  const auto cannot_move = [&](const std::string& error) -> Outcome<void> {
    if (storage_block(data_dir) == StorageBlock::None) return std::unexpected(error);
    tell(notices, {"registry-unreadable", kRegistrySetAsideTitle, registry_unreadable_text(registry.string())});
    return {};
  };
  // On a disk that takes no writes an empty registry is one made moments before the disk filled.
  bool damaged =
      stands_in_the_way(registry) || (empty_registry_file(registry) && storage_block(data_dir) == StorageBlock::None);
  if (!damaged) {
    for (const char* suffix : {"-wal", "-shm"}) {
      const fs::path companion = registry.native() + suffix;
      if (!stands_in_the_way(companion)) continue;
      auto moved = set_aside(companion);
      if (!moved) return cannot_move(moved.error());
      tell(notices, {"registry-companion-set-aside:" + moved->filename().string(), kRegistryCompanionSetAsideTitle,
                     registry_companion_set_aside_text(companion.filename().string(), moved->string())});
    }
    auto sound = check_registry(registry);
    if (sound) return {};
    if (!is_damage_text(sound.error())) {
      // A disk that takes no writes leaves the registry to be read only (DataLayout::open_registry).
      if (storage_block(data_dir) == StorageBlock::None) return std::unexpected(sound.error());
      if (!read_registry_in_place(registry)) return cannot_move(sound.error());
      return {};
    }
  }
  auto moved = set_aside(registry);
  if (!moved) return cannot_move(moved.error());
  tell(notices, {"registry-set-aside:" + moved->filename().string(), kRegistrySetAsideTitle,
                 registry_set_aside_text(moved->string())});
  if (auto fresh = open_migrated(registry); !fresh && storage_block(data_dir) == StorageBlock::None)
    return std::unexpected(fresh.error());
  return {};
}

// The index files in dir by their ids ("{id}.db").
std::vector<std::pair<std::int64_t, fs::path>> index_files(const fs::path& dir) {
  std::vector<std::pair<std::int64_t, fs::path>> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    if (!name.ends_with(".db") || name.size() < 4 || name.size() > 21 ||
        !std::all_of(name.begin(), name.end() - 3, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::int64_t id = 0;
    bool fits = true;
    for (auto c = name.begin(); c != name.end() - 3 && fits; ++c) {
      fits = id <= (INT64_MAX - (*c - '0')) / 10;
      id = id * 10 + (*c - '0');
    }
    if (fits) out.emplace_back(id, p);
  }
  return out;
}

// Sets aside the index files of no registered folder: a registry made anew hands their ids out again,
// and a folder added then must not be shown what another left. The files are listed before the
// registry is read: a folder is registered before its first index exists.
void set_aside_indexes_of_no_folder(const DataLayout& layout) {
  if (storage_block(layout.data_dir) != StorageBlock::None) return;
  const auto files = index_files(layout.data_dir / "indexes");
  if (files.empty()) return;
  auto reg = layout.open_registry();
  if (!reg) return;
  auto volumes = reg->list_volumes();
  if (!volumes) return;
  for (const auto& [id, path] : files) {
    if (std::any_of(volumes->begin(), volumes->end(), [&](const core::Volume& v) { return v.id == id; })) continue;
    // A job of another process on this data folder holds what it works on.
    if (auto held = VolumeLock::try_acquire(path)) set_aside_index(path, "the index of no registered folder");
  }
}

// Sets aside the index files that are no sound database, so their volumes read as not indexed yet.
void set_aside_unreadable_indexes(const fs::path& dir, std::vector<StartNotice>* notices) {
  for (const auto& [id, p] : index_files(dir)) {
    // An index a job of another process on this data folder writes is not judged half-written.
    auto held = VolumeLock::try_acquire(p);
    if (!held || !needs_setting_aside(p)) continue;
    if (auto moved = set_aside(p))
      tell(notices, {"index-set-aside:" + moved->filename().string(), kIndexSetAsideTitle,
                     index_set_aside_text(moved->string())});
    else
      std::fprintf(stderr, "varnholme: %s\n", moved.error().c_str());
  }
}

}  // namespace

Outcome<fs::path> init_registry(const fs::path& given_dir, std::vector<StartNotice>* notices) {
  std::error_code ec;
  fs::create_directories(given_dir, ec);
  if (ec) return std::unexpected(fmt::format("data dir: {}", ec_text(ec)));
  const fs::path data_dir = fs::canonical(given_dir, ec);
  if (ec) return std::unexpected(fmt::format("data dir: {}", ec_text(ec)));
  const fs::path registry = data_dir / "registry.db";
  const fs::path legacy = data_dir / "varnholme.db";
  const fs::path archive = data_dir / "varnholme.db.legacy";
  if (auto ready = prepare_registry(data_dir, registry, notices); !ready) return std::unexpected(ready.error());
  // A disk that takes no writes leaves the registry to be read only (DataLayout::open_registry).
  switch (storage_block(data_dir)) {
    case StorageBlock::Full:
      tell(notices, {"data-disk-full", kDiskFullNoticeTitle, disk_full_notice_text(data_dir.string())});
      break;
    case StorageBlock::ReadOnly:
      tell(notices, {"data-disk-read-only", kReadOnlyNoticeTitle, read_only_notice_text(data_dir.string())});
      break;
    case StorageBlock::None:
      break;
  }
  set_aside_unreadable_indexes(data_dir / "indexes", notices);
  set_aside_indexes_of_no_folder(DataLayout{registry, data_dir});
  remove_stale_scan_indexes(data_dir / "indexes");
  if (is_existing_regular_file(legacy)) {
    if (status_readable(archive)) {
      ::unlink(legacy.c_str());  // a failure is ignored
    } else if (::rename(legacy.c_str(), archive.c_str()) != 0) {
      const int err = errno;
      // Moved at a later start, once the disk takes writes again.
      if (storage_block(data_dir) != StorageBlock::None) return registry;
      return std::unexpected(fmt::format("archive legacy db: {}", util::io_error_text(err)));
    }
    try {
      std::thread([archive, registry] {
        try {
          // Best effort in the background: the volumes can be added again by hand.
          if (auto s = import_volumes_from_legacy(archive, registry); !s)
            std::fprintf(stderr, "varnholme: legacy volumes not imported: %s\n", s.error().c_str());
        } catch (...) {
        }
      }).detach();
    } catch (const std::system_error&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
  }
  (void)util::make_private_dir(data_dir / "indexes");  // a failure is ignored; a reset creates it again
  return registry;
}

}  // namespace desktop
