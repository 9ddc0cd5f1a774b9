#include "desktop/indexes/query_cache.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include "core/db/migrate.hpp"

namespace desktop {

namespace {

struct Entry {
  std::int64_t volume_id;
  // Part of the key besides the id: two data directories in one process (tests) never share a
  // connection. In the application the path follows from the id.
  std::filesystem::path path;
  core::Db db;
};

struct Cache {
  std::mutex mutex;
  std::optional<Entry> entry;
  std::atomic<std::uint64_t> opens{0};
};

Cache& cache() {
  static Cache* c = new Cache();  // lives until the process ends
  return *c;
}

}  // namespace

namespace detail {

Outcome<void> with_cached_index(std::int64_t volume_id, const std::filesystem::path& index_path,
                                const std::function<void(core::Db&)>& body) {
  if (!is_existing_regular_file(index_path)) return std::unexpected(std::string(kNoIndexMessage));
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  // The file may have gone while we waited for the lock.
  if (!is_existing_regular_file(index_path)) return std::unexpected(std::string(kNoIndexMessage));
  if (!c.entry || c.entry->volume_id != volume_id || c.entry->path != index_path) {
    auto db = core::Db::open_for_query(index_path);
    if (!db) {
      // On a disk that takes no writes the index is still read, on a connection of this read alone:
      // it holds the file's lock while open, and a job of the volume must not wait for it.
      if (storage_block(index_path.parent_path()) == StorageBlock::None) return std::unexpected(db.error().text());
      auto reading = core::Db::open_read_only(index_path);
      if (!reading) return std::unexpected(db.error().text());
      if (auto ready = core::db::tables_present(*reading); !ready || !*ready)
        return std::unexpected(std::string(kNoIndexMessage));
      body(*reading);
      return {};
    }
    if (auto m = db->migrate(); !m) return std::unexpected(m.error().text());
    // A scan makes the file anew and then its tables: one opened in between has none, or some, and is
    // not kept; its reader is told there is no index yet.
    if (auto ready = core::db::tables_present(*db); !ready || !*ready)
      return std::unexpected(std::string(kNoIndexMessage));
    c.opens.fetch_add(1);
    c.entry.reset();  // closes the previous connection
    c.entry.emplace(Entry{volume_id, index_path, std::move(*db)});
  }
  body(c.entry->db);
  return {};
}

}  // namespace detail

void close_query_cache() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.entry.reset();
}

void invalidate_volume_query_cache(std::int64_t volume_id) {
  invalidate_volume_query_cache_and(volume_id, [] {});
}

void invalidate_volume_query_cache_and(std::int64_t volume_id, const std::function<void()>& then) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.entry && c.entry->volume_id == volume_id) c.entry.reset();
  then();
}

std::uint64_t query_cache_opens() { return cache().opens.load(); }

}  // namespace desktop
