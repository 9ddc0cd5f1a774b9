#pragma once
// Path model of the node store. A node is a name under a parent node; paths are relative to the
// volume root, rebuilt from the parent chain and never stored (only their hash is). The batch insert
// is Db::insert_nodes_batch.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/db.hpp"

namespace core::db {

// A file with several names (hard links) adds its bytes to the totals under one name only: the one
// stored with its inode. Its other names carry nlink without an inode and keep their own size for the
// listing. Nodes stored without nlink (older scans) always count.
inline std::int64_t counted_size(const NewNode& n) { return n.nlink && *n.nlink > 1 && !n.inode ? 0 : n.size_logical; }
// The same over the columns of `nodes` under the alias given (`NODE` stands for it).
#define VARNHOLME_COUNTED_SIZE(NODE) \
  "(CASE WHEN " NODE "nlink > 1 AND " NODE "inode IS NULL THEN 0 ELSE " NODE "size_logical END)"

// The order of a walk that goes depth first and takes each folder's names in byte order: relative
// paths compared name by name ('/' before any byte of a name). Of a file's several names, the first in
// this order carries its bytes, on every scan and after any of its names leaves.
inline bool path_order_less(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned x = a[i] == '/' ? 0u : static_cast<unsigned char>(a[i]);
    const unsigned y = b[i] == '/' ? 0u : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Whether the node is such a further name, whose bytes another name carries (1 or 0).
#define VARNHOLME_COUNTED_ELSEWHERE(NODE) \
  "(" NODE "is_dir = 0 AND " NODE "nlink IS NOT NULL AND " NODE "nlink > 1 AND " NODE "inode IS NULL)"

// Longest parent chain a walk follows before it gives up.
inline constexpr int parent_walk_budget = 10000;

inline constexpr std::uint64_t fnv1a64_basis = 0xcbf29ce484222325ULL;
// FNV-1a 64 of the text's bytes. Given the hash of earlier bytes as `from`, the hash of those bytes
// followed by these: a folder's path is hashed once and each entry continues it with its name.
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t from = fnv1a64_basis);
// The value stored in nodes.path_hash: the same 64 bits as a signed integer.
inline std::int64_t path_hash(std::string_view rel_path) { return static_cast<std::int64_t>(fnv1a64(rel_path)); }

std::string node_not_found_message(std::int64_t node_id, std::int64_t volume_id);  // "node {} not in volume {}"

Result<std::int32_t> load_depth(Db& db, std::int64_t volume_id, std::int64_t node_id);
// Walks the parent chain, at most parent_walk_budget rows.
Result<std::string> load_rel_path(Db& db, std::int64_t volume_id, std::int64_t node_id);
// The path of a node with this parent and name: the name alone without a parent.
Result<std::string> reconstruct_path(Db& db, std::int64_t volume_id, std::optional<std::int64_t> parent_id,
                                     std::string_view name);

}  // namespace core::db
