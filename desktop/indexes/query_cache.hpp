#pragma once
// The one process-wide read connection to a volume index, reused while reads ask for the same volume.
// Its mutex is held for the whole read, so every index read of the system runs one at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>

#include "core/db/db.hpp"
#include "desktop/indexes/data_layout.hpp"

namespace desktop {

namespace detail {
// Runs body on the cached connection for (volume, path) under the cache's mutex; the error text when
// the file is missing, cannot be opened or belongs to another folder. A body that answers true met a
// damaged file: it is set aside and the error says so in the page's words.
Outcome<void> with_cached_index(std::int64_t volume_id, const std::filesystem::path& index_path,
                                const std::function<bool(core::Db&)>& body);
}  // namespace detail

// query: (core::Db&) -> core::Result<T>; its error answers as the display text.
template <class F>
auto run_with_volume_index_at(std::int64_t volume_id, const std::filesystem::path& index_path, F&& query)
    -> Outcome<typename std::invoke_result_t<F, core::Db&>::value_type> {
  using T = typename std::invoke_result_t<F, core::Db&>::value_type;
  std::optional<core::Result<T>> result;
  auto opened = detail::with_cached_index(volume_id, index_path, [&](core::Db& db) {
    result.emplace(query(db));
    return !*result && names_damage(result->error().text());
  });
  if (!opened) return std::unexpected(opened.error());
  if (!*result) return std::unexpected(result->error().text());
  return std::move(**result);
}

// The same with the index path of the layout (the assistant's index tools read through this).
template <class F>
auto with_volume_index(const DataLayout& layout, std::int64_t volume_id, F&& query) {
  return run_with_volume_index_at(volume_id, layout.volume_index_path(volume_id), std::forward<F>(query));
}

// What a read of a missing index is told: the no-index message, or, when a read found the file
// damaged and set it aside, that (until the volume's index is made anew).
std::string no_index_text(const std::filesystem::path& index_path);

// Closes the cached connection if it belongs to that volume.
void invalidate_volume_query_cache(std::int64_t volume_id);

// The same, then runs `then` while still holding the cache's mutex, so no read can open the volume's
// files again before `then` has deleted or replaced them.
void invalidate_volume_query_cache_and(std::int64_t volume_id, const std::function<void()>& then);

// Closes the cached connection, whichever volume it belongs to, so SQLite folds its -wal file back
// and removes -wal and -shm. Called when the application ends; a later read opens a new one.
void close_query_cache();

// How many connections the cache has opened since start (for tests of reuse).
std::uint64_t query_cache_opens();

}  // namespace desktop
