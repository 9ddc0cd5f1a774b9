#pragma once
// A batch of nodes offered to SQL as the table-valued function varnholme_node_rows(?), so one
// INSERT … SELECT stores the whole batch. A statement run per node opens and closes its cursors on
// the table and every index each time, which cost the writer more than the rows themselves.
#include <sqlite3.h>

#include <cstdint>
#include <span>

#include "core/db/db.hpp"

namespace core::db {

// One node as it is stored: the columns the node does not carry itself are resolved already.
struct NodeRow {
  const NewNode* node;  // borrowed; outlives the statement that reads it
  std::int64_t path_hash;
  std::int32_t depth;
};

// Columns parent_id, name, path_hash, is_dir, size_logical, size_allocated, mtime, ctime, inode, nlink,
// scan_gen, depth, in batch order (ORDER BY rowid keeps it), and no row without a bound batch. Only
// top-level statements may use it.
inline constexpr const char* node_rows_function = "varnholme_node_rows";

// Makes the function known to one connection. An SQLite result code.
int register_node_rows(sqlite3* conn);

// Binds rows as the function's argument at parameter idx. The span must outlive the statement's run;
// the binding is cleared when a borrowed statement goes back to its cache.
Stmt& bind_node_rows(Stmt& st, int idx, const std::span<const NodeRow>& rows);

}  // namespace core::db
