#include "desktop/indexes/data_layout.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/db/migrate.hpp"
#include "desktop/indexes/query_cache.hpp"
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

bool is_existing_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Outcome<core::Db> DataLayout::open_registry() const { return open_migrated(registry_path); }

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
  return std::move(*db);
}

Outcome<core::Db> DataLayout::reset_volume_index(const core::Volume& volume) const {
  const fs::path path = volume_index_path(volume.id);
  if (auto made = util::make_private_dir(path.parent_path()); !made) {
    invalidate_volume_query_cache(volume.id);
    return std::unexpected(fmt::format("indexes dir: {}", made.error()));
  }
  // The old files go while the cache is locked, so no read can open them again in between.
  invalidate_volume_query_cache_and(volume.id, [&] { remove_sqlite_bundle(path); });
  auto db = open_migrated(path);
  if (!db) return db;
  if (auto s = db->upsert_volume_row(volume.id, volume.root_path, volume.label, volume.last_scan_at); !s) {
    return std::unexpected(s.error().text());
  }
  return db;
}

Outcome<void> DataLayout::remove_volume_completely(std::int64_t volume_id) const {
  invalidate_volume_query_cache_and(volume_id, [&] { remove_sqlite_bundle(volume_index_path(volume_id)); });
  auto reg = open_registry();
  if (!reg) return std::unexpected(reg.error());
  if (auto s = reg->delete_volume_row_fast(volume_id); !s && s.error().kind != core::ErrorKind::NotFound) {
    return std::unexpected(s.error().text());
  }
  return {};
}

void remove_sqlite_bundle(const fs::path& db_path) {
  const std::string base = db_path.string();
  for (const std::string& p : {base, base + "-wal", base + "-shm"}) {
    if (!status_readable(p)) continue;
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

Outcome<fs::path> init_registry(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(fmt::format("data dir: {}", ec_text(ec)));
  const fs::path registry = data_dir / "registry.db";
  const fs::path legacy = data_dir / "varnholme.db";
  const fs::path archive = data_dir / "varnholme.db.legacy";
  {
    auto db = open_migrated(registry);
    if (!db) return std::unexpected(db.error());
  }
  if (is_existing_regular_file(legacy)) {
    if (status_readable(archive)) {
      ::unlink(legacy.c_str());  // a failure is ignored
    } else if (::rename(legacy.c_str(), archive.c_str()) != 0) {
      return std::unexpected(fmt::format("archive legacy db: {}", util::io_error_text(errno)));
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
