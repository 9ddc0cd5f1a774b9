#include "desktop/indexes/query_cache.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "core/db/migrate.hpp"
#include "desktop/indexes/read_hold.hpp"

namespace desktop {

namespace {

struct Entry {
  std::int64_t volume_id;
  // Part of the key besides the id: two data directories in one process (tests) never share a
  // connection. In the application the path follows from the id.
  std::filesystem::path path;
  core::Db db;
};

// Which file stands at a path: another file there (a rescan's, a copy) differs in one of these.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  off_t size = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                      st.st_size};
}

struct Cache {
  std::mutex mutex;
  std::optional<Entry> entry;
  // Index files a read found damaged and set aside, with what their later readers are told (the
  // first reader may be one that shows no error), until the volume's index is made anew.
  std::map<std::filesystem::path, std::pair<std::int64_t, std::string>> set_aside;
  // Index files already found to be their folder's, as the file stood then: a switch back to one of
  // them needs no look into the registry. A file made anew or replaced no longer matches.
  std::map<std::filesystem::path, std::pair<std::int64_t, FileIdentity>> owned;
  std::atomic<std::uint64_t> opens{0};
};

Cache& cache() {
  static Cache* c = new Cache();  // lives until the process ends
  return *c;
}

}  // namespace

namespace detail {

Outcome<void> with_cached_index(std::int64_t volume_id, const std::filesystem::path& index_path,
                                const std::function<bool(core::Db&)>& body) {
  // Start-up may still be settling what a previous process left owed to this index.
  wait_for_index_reads(index_path);
  if (!is_existing_regular_file(index_path)) return std::unexpected(no_index_text(index_path));
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  // The file may have gone while we waited for the lock.
  if (!is_existing_regular_file(index_path)) {
    const auto found = c.set_aside.find(index_path);
    return std::unexpected(found == c.set_aside.end() ? std::string(kNoIndexMessage) : found->second.second);
  }
  // The layout the path belongs to: data_dir/indexes/{id}.db, beside data_dir/registry.db.
  const std::filesystem::path data_dir = index_path.parent_path().parent_path();
  const DataLayout layout{data_dir / "registry.db", data_dir};
  // Set aside while no connection holds it; the reader learns why in the page's words.
  const auto damaged = [&]() -> Outcome<void> {
    if (c.entry && c.entry->path == index_path) c.entry.reset();
    if (storage_block(data_dir) != StorageBlock::None) return std::unexpected(std::string(kDamagedIndexMessage));
    auto moved = set_aside(index_path);
    if (!moved) {
      std::fprintf(stderr, "varnholme: %s\n", moved.error().c_str());
      return std::unexpected(std::string(kDamagedIndexMessage));
    }
    std::fprintf(stderr, "varnholme: damaged index set aside as %s\n", moved->c_str());
    c.set_aside[index_path] = {volume_id, index_damaged_text(moved->string())};
    return std::unexpected(index_damaged_text(moved->string()));
  };
  if (!c.entry || c.entry->volume_id != volume_id || c.entry->path != index_path) {
    auto db = core::Db::open_for_query(index_path);
    if (!db) {
      if (names_damage(db.error().text())) return damaged();
      // On a disk that takes no writes the index is still read, on a connection of this read alone:
      // it holds the file's lock while open, and a job of the volume must not wait for it.
      if (storage_block(index_path.parent_path()) == StorageBlock::None) return std::unexpected(db.error().text());
      auto reading = core::Db::open_read_only(index_path);
      if (!reading) return std::unexpected(db.error().text());
      if (auto ready = core::db::tables_present(*reading); !ready || !*ready)
        return std::unexpected(std::string(kNoIndexMessage));
      if (const IndexOwner owner = index_owner(layout, volume_id, *reading);
          owner == IndexOwner::Another || owner == IndexOwner::NoVolume)
        return std::unexpected(std::string(kNoIndexMessage));
      if (body(*reading)) return std::unexpected(std::string(kDamagedIndexMessage));
      return {};
    }
    if (auto m = db->migrate(); !m) {
      if (names_damage(m.error().text())) {
        db = std::unexpected(m.error());  // closed before the file moves
        return damaged();
      }
      return std::unexpected(m.error().text());
    }
    // A scan makes the file anew and then its tables: one opened in between has none, or some, and is
    // not kept; its reader is told there is no index yet. A catalogue that cannot be read is damage.
    if (auto ready = core::db::tables_present(*db); !ready || !*ready) {
      if (!ready && names_damage(ready.error().text())) {
        db = std::unexpected(ready.error());  // closed before the file moves
        return damaged();
      }
      return std::unexpected(std::string(kNoIndexMessage));
    }
    // Another folder's index (left under this id by a registry made anew) is never read.
    const auto identity = identity_of(index_path);
    const auto known = c.owned.find(index_path);
    const bool owned_before =
        identity && known != c.owned.end() && known->second.first == volume_id && known->second.second == *identity;
    switch (owned_before ? IndexOwner::Same : index_owner(layout, volume_id, *db)) {
      case IndexOwner::Another:
        db = std::unexpected(core::Error::other("another folder's index"));
        if (c.entry && c.entry->path == index_path) c.entry.reset();
        set_aside_index(index_path, "another folder's index");
        return std::unexpected(std::string(kNoIndexMessage));
      case IndexOwner::NoVolume:
        return std::unexpected(std::string(kNoIndexMessage));
      case IndexOwner::Same:
        if (identity) c.owned[index_path] = {volume_id, *identity};
        break;
      case IndexOwner::Unconfirmed:
        break;
    }
    c.opens.fetch_add(1);
    c.entry.reset();  // closes the previous connection
    c.entry.emplace(Entry{volume_id, index_path, std::move(*db)});
  }
  if (body(c.entry->db)) return damaged();
  return {};
}

}  // namespace detail

std::string no_index_text(const std::filesystem::path& index_path) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  const auto found = c.set_aside.find(index_path);
  return found == c.set_aside.end() ? std::string(kNoIndexMessage) : found->second.second;
}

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
  std::erase_if(c.set_aside, [&](const auto& kept) { return kept.second.first == volume_id; });
  std::erase_if(c.owned, [&](const auto& kept) { return kept.second.first == volume_id; });
  then();
}

std::uint64_t query_cache_opens() { return cache().opens.load(); }

}  // namespace desktop
