/*
 * Presents a span of NodeRow in memory as the rows of a virtual table, so one SQL statement can
 * read a whole batch. bind_node_rows hands over the span's address as a tagged pointer; best_index
 * turns the equality on the hidden column into an argument, filter recovers the pointer from it,
 * and eof, column and next then walk the span by index. Nothing is copied or owned here, so the
 * span, its rows and their nodes must stay alive and unchanged while the statement runs.
 */
#include "core/db/node_rows.hpp"

#include <new>

namespace core::db {

namespace {

// The pointer type name guards the binding: a value bound from SQL text or under another name reads
// as no batch.
constexpr const char* kPointerType = "varnholme-node-rows";

// SQLite passes columns by position, so this order must match the table declared in connect:
// parent_id is 0, batch is 12.
enum Column {
  kParentId,
  kName,
  kPathHash,
  kIsDir,
  kSizeLogical,
  kSizeAllocated,
  kMtime,
  kCtime,
  kInode,
  kNlink,
  kScanGen,
  kDepth,
  kBatch,  // the hidden argument
};

// SQLite only sees the address of base and cursor() casts it back, so base must stay the first
// member.
struct Cursor {
  sqlite3_vtab_cursor base{};
  const std::span<const NodeRow>* rows = nullptr;
  std::size_t at = 0;
};

int connect(sqlite3* conn, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  int rc = sqlite3_declare_vtab(conn,
                                "CREATE TABLE x(parent_id, name, path_hash, is_dir, size_logical, size_allocated, "
                                "mtime, ctime, inode, nlink, scan_gen, depth, batch HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  sqlite3_vtab_config(conn, SQLITE_VTAB_DIRECTONLY);
  // An exception must not unwind through SQLite's C frames, hence nothrow and a result code.
  auto* vtab = new (std::nothrow) sqlite3_vtab{};
  if (!vtab) return SQLITE_NOMEM;
  *out = vtab;
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* vtab) {
  delete vtab;
  return SQLITE_OK;
}

// A plan that reads the bound batch costs little; one without it yields nothing.
int best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  info->idxNum = 0;
  info->estimatedCost = 1e12;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn != kBatch || c.op != SQLITE_INDEX_CONSTRAINT_EQ || !c.usable) continue;
    // argvIndex counts from 1, so the batch arrives as argv[0] in filter. omit asks SQLite not to
    // test the equality again: column gives NULL for batch, and a comparison with NULL would drop
    // every row.
    info->aConstraintUsage[i].argvIndex = 1;
    info->aConstraintUsage[i].omit = 1;
    info->idxNum = 1;
    info->estimatedCost = 1000;
    info->estimatedRows = 1000;
    break;
  }
  // Column -1 is the rowid, which is the position in the span, so ascending rowid order needs no
  // sort. Any other ordering is left to SQLite.
  if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == -1 && !info->aOrderBy[0].desc) info->orderByConsumed = 1;
  return SQLITE_OK;
}

int open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cur = new (std::nothrow) Cursor;
  if (!cur) return SQLITE_NOMEM;
  *out = &cur->base;
  return SQLITE_OK;
}

Cursor& cursor(sqlite3_vtab_cursor* c) { return *reinterpret_cast<Cursor*>(c); }

int close(sqlite3_vtab_cursor* c) {
  delete &cursor(c);
  return SQLITE_OK;
}

// Can run again on an open cursor, so the position restarts at 0. A pointer bound under another
// type name comes back null, which eof treats as an empty table.
int filter(sqlite3_vtab_cursor* c, int idx_num, const char*, int argc, sqlite3_value** argv) {
  Cursor& cur = cursor(c);
  cur.at = 0;
  cur.rows = idx_num == 1 && argc == 1
                 ? static_cast<const std::span<const NodeRow>*>(sqlite3_value_pointer(argv[0], kPointerType))
                 : nullptr;
  return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* c) {
  ++cursor(c).at;
  return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* c) {
  const Cursor& cur = cursor(c);
  return !cur.rows || cur.at >= cur.rows->size();
}

// The cast keeps all 64 bits of an unsigned value: 18446744073709551615 is stored as -1.
template <class T>
void result(sqlite3_context* ctx, const std::optional<T>& v) {
  if (v)
    sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(*v));
  else
    sqlite3_result_null(ctx);
}

int column(sqlite3_vtab_cursor* c, sqlite3_context* ctx, int col) {
  const Cursor& cur = cursor(c);
  // SQLite asks for columns only while eof is false, so rows is set and at is in range.
  const NodeRow& row = (*cur.rows)[cur.at];
  const NewNode& n = *row.node;
  switch (col) {
    case kParentId:
      result(ctx, n.parent_id);
      break;
    case kName:
      // SQLite copies the text into the record it writes; the batch outlives the statement's run.
      sqlite3_result_text64(ctx, n.name.data(), n.name.size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    case kPathHash:
      sqlite3_result_int64(ctx, row.path_hash);
      break;
    case kIsDir:
      sqlite3_result_int(ctx, n.is_dir ? 1 : 0);
      break;
    case kSizeLogical:
      sqlite3_result_int64(ctx, n.size_logical);
      break;
    case kSizeAllocated:
      result(ctx, n.size_allocated);  // the same 64 bits as a signed integer
      break;
    case kMtime:
      result(ctx, n.mtime);
      break;
    case kCtime:
      result(ctx, n.ctime);
      break;
    case kInode:
      result(ctx, n.inode);
      break;
    case kNlink:
      result(ctx, n.nlink);
      break;
    case kScanGen:
      sqlite3_result_int64(ctx, n.scan_gen);
      break;
    case kDepth:
      sqlite3_result_int(ctx, row.depth);
      break;
    default:
      sqlite3_result_null(ctx);
      break;
  }
  return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* c, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(cursor(c).at);
  return SQLITE_OK;
}

// Eponymous only (no xCreate): it lives in no file's schema.
sqlite3_module make_module() {
  sqlite3_module m{};
  m.xConnect = connect;
  m.xBestIndex = best_index;
  m.xDisconnect = disconnect;
  m.xOpen = open;
  m.xClose = close;
  m.xFilter = filter;
  m.xNext = next;
  m.xEof = eof;
  m.xColumn = column;
  m.xRowid = rowid;
  return m;
}

// SQLite keeps this address for as long as the module is registered, so the object needs static
// storage.
const sqlite3_module kModule = make_module();

}  // namespace

int register_node_rows(sqlite3* conn) { return sqlite3_create_module(conn, node_rows_function, &kModule, nullptr); }

// The address bound is that of the span object itself, so a temporary span would dangle even if
// its rows live on. The const_cast only fits the binding's signature; filter reads the span back
// as const.
Stmt& bind_node_rows(Stmt& st, int idx, const std::span<const NodeRow>& rows) {
  return st.bind_pointer(idx, const_cast<std::span<const NodeRow>*>(&rows), kPointerType);
}

}  // namespace core::db
