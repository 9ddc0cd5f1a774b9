#pragma once
// The index database handle: one SQLite connection, used by one thread at a time. Parallel work opens
// further connections to the same file.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/error.hpp"
#include "core/db/types.hpp"

namespace core {

namespace db {

// The Sqlite error of a connection's most recent failure.
Error sqlite_error(sqlite3* conn);

// True when the file at path cannot be a whole SQLite database: a header that is not SQLite's, or
// fewer bytes than the pages its header counts (a file cut short, judged only while no WAL with
// content lies beside it). Reads only the header; an empty file is a new database, not a damaged
// one. A file that cannot be read answers false.
bool file_looks_damaged(const std::filesystem::path& path);

// Process-wide SQLite settings, for a program's main() before any thread starts and before the first
// connection: SQLite's allocation statistics are switched off, which otherwise take a global mutex
// on every allocation of every connection. Too late (SQLite already in use), it changes nothing.
void configure_process();

// A prepared statement. Owned statements are finalised on destruction; borrowed ones (from
// Db::cached) are reset and their bindings cleared instead, so the next user starts clean.
// Bind calls remember their first failure, and step() reports it.
class Stmt {
 public:
  Stmt() = default;
  // in_use: the cache's busy mark of a borrowed statement; null for an owned one.
  Stmt(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are 1-based, as in SQL text (?1, ?2, ...).
  Stmt& bind(int idx, std::int64_t v);
  Stmt& bind(int idx, int v) { return bind(idx, static_cast<std::int64_t>(v)); }
  Stmt& bind(int idx, bool v) { return bind(idx, static_cast<std::int64_t>(v ? 1 : 0)); }
  Stmt& bind(int idx, double v);
  Stmt& bind(int idx, std::string_view v);  // copied by SQLite
  Stmt& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Stmt& bind_null(int idx);
  // An object for a function of our own (sqlite3_bind_pointer): only readers asking for the same type
  // name see it, and it is not freed by SQLite.
  Stmt& bind_pointer(int idx, void* p, const char* type);
  template <class T>
  Stmt& bind(int idx, const std::optional<T>& v) {
    return v ? bind(idx, *v) : bind_null(idx);
  }

  // true: a row is ready; false: the statement is done.
  Result<bool> step();
  // Runs the statement to completion, ignoring rows.
  Status run();
  // Resets for another run; bindings are kept.
  void reset();

  // Column readers that refuse a value of another storage class (a NULL included) with Sqlite.
  Result<std::int64_t> get_i64(int col) const;
  Result<std::optional<std::int64_t>> get_opt_i64(int col) const;
  Result<std::string> get_text(int col) const;
  Result<std::optional<std::string>> get_opt_text(int col) const;
  // Loose readers: SQLite's own conversions, NULL as 0 / empty.
  std::int64_t col_i64(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string col_text(int col) const;
  bool col_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

  sqlite3_stmt* raw() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  Error column_type_error(int col, const char* wanted) const;
  void note(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;
  int bind_rc_ = SQLITE_OK;
};

struct NameCache;

}  // namespace db

class Db {
 public:
  // No open follows a symbolic link: SQLite refuses a path with a link in any component ("unable to
  // open database file"), and opens the file and its -wal, -shm and journal with O_NOFOLLOW. A folder
  // reached through a link is opened by its canonical path.
  // Writer connection: creates a missing file, waits up to 30 s on a lock.
  static Result<Db> open(const std::filesystem::path& path);
  // Shared query connection: never creates a missing file (that fails with Sqlite), waits up to 5 s on
  // a lock, keeps a 64 MiB page cache.
  static Result<Db> open_for_query(const std::filesystem::path& path);
  // A connection that reads an existing file on a disk that cannot be written (full, or read-only),
  // where the ordinary opens fail because SQLite cannot make its shared-memory file. Any write on it
  // fails with "attempt to write a readonly database". While it is open it keeps other connections to
  // the file waiting (it holds the file's lock), so it is for short reads.
  static Result<Db> open_read_only(const std::filesystem::path& path);

  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Page cache of this connection in KiB. A writer keeps SQLite's default unless its owner asks for
  // more: bulk inserts into the node indexes run about twice as fast with 32 MiB or more.
  Status set_cache_size_kib(std::int64_t kib);

  // Brings the file to schema v1. Reads the catalogue first and writes only when something is missing.
  // On a query connection it changes nothing: the schema belongs to the writers, and a scan sets some
  // node indexes aside while it walks; a reader that put them back would make the scan's own restore
  // fail.
  Status migrate();

  // ---- low-level access, shared by the engine's modules ----
  sqlite3* raw() const { return conn_; }
  // Executes a script of one or more statements.
  Status exec(std::string_view sql);
  // A fresh statement, finalised when dropped.
  Result<db::Stmt> prepare(std::string_view sql);
  // A statement kept for the life of the connection and reused; reset when the returned handle is
  // dropped, which must happen before the Db goes. While one handle of a text is out, asking again
  // gives a fresh statement instead.
  Result<db::Stmt> cached(std::string_view sql);
  // Runs a statement that yields one row whose first column is a signed 64-bit integer.
  Result<std::int64_t> query_i64(std::string_view sql);

  // ---- volume rows ----
  // Errors: NotFound "volume {id}" when no row has that id; Sqlite otherwise.
  Result<Volume> get_volume(std::int64_t id);
  // Every registered volume, in id order.
  Result<std::vector<Volume>> list_volumes();
  // Returns the new row's id. Errors: InvalidArgument when the path is not valid UTF-8; Sqlite when the
  // path is already registered (root paths are unique).
  Result<std::int64_t> insert_volume(const std::filesystem::path& root_path);
  // Writes an index file's own copy of a registry row. An empty last_scan_at keeps the stored one.
  Status upsert_volume_row(std::int64_t id, std::string_view root_path, const std::optional<std::string>& label,
                           const std::optional<std::string>& last_scan_at);
  // Exact, case-sensitive match of the stored text; nothing found is an empty optional, not an error.
  Result<std::optional<Volume>> find_volume_by_path(std::string_view root_path);
  // No row of that id changes nothing and is no error.
  Status set_aggregates_valid(std::int64_t id, bool valid);
  // Whether the index holds a whole scan: its aggregates flag, which a scan clears when it starts and
  // sets once its walk ended and its totals were computed. A scan cut short leaves it clear, whatever
  // totals were computed for its part. No row of that id answers true: nothing says it is partial.
  Result<bool> volume_scan_complete(std::int64_t id);
  // Sets last_scan_at to SQLite's datetime('now') (UTC). Errors: NotFound when no row has that id.
  Status set_volume_last_scan(std::int64_t id);
  // Deletes the row with foreign keys off, so nothing cascades. Must not run inside a transaction.
  Status delete_volume_row_fast(std::int64_t id);

  // ---- nodes ----
  // One transaction; all stored or none. Ids come back in input order.
  Result<std::vector<std::int64_t>> insert_nodes_batch(std::int64_t volume_id, std::span<const NewNode> nodes);

  // ---- tree queries and directory aggregates ----
  static constexpr std::size_t children_limit = 2500;
  static constexpr std::uint64_t search_limit_max = 500;
  // The children of parent_id (the volume's top level when empty), folders first, then by name
  // (ASCII case-insensitive). A longer folder keeps its children_limit largest entries. A directory's
  // size and file count come from its aggregate row (0 and none until the aggregates are computed).
  // Errors: NotFound when parent_id is not a node of the volume.
  Result<std::vector<ChildRow>> get_children(std::int64_t volume_id, std::optional<std::int64_t> parent_id);
  // get_children with the whole folder's figures, read in one transaction.
  Result<FolderListing> list_folder(std::int64_t volume_id, std::optional<std::int64_t> parent_id);
  // Nodes whose name contains query, case-insensitively for ASCII (LIKE with the pattern bound and its
  // wildcards escaped), of at least min_size bytes, largest logical size first. limit is silently
  // capped at search_limit_max; a limit of 0 answers no rows. Errors: InvalidArgument for an empty query.
  Result<std::vector<ChildRow>> search_nodes(std::int64_t volume_id, std::string_view query,
                                             std::optional<std::int64_t> min_size, std::uint64_t limit);
  // Rebuilds every directory's recursive size and file count in one transaction.
  Status recompute_aggregates(std::int64_t volume_id);
  // Deletes the volume's nodes, aggregates and digests with foreign keys off. Must not run inside a
  // transaction.
  Status clear_volume_nodes(std::int64_t volume_id);
  // The sum of the top-level entries' sizes in the index; empty when there are none or it is 0.
  Result<std::optional<std::uint64_t>> indexed_tree_bytes(std::int64_t volume_id);

 private:
  Db(sqlite3* conn, bool query_mode) : conn_(conn), query_mode_(query_mode) {}
  static Result<Db> open_with(const std::filesystem::path& path, bool query_mode);
  void close();

  sqlite3* conn_ = nullptr;
  bool query_mode_ = false;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  std::map<std::string, Cached, std::less<>> cache_;
  std::shared_ptr<db::NameCache> names_;  // the names of the volume last searched
};

namespace db {

// A transaction that rolls back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Db& db);  // deferred
  // Takes the write lock at once (waiting up to the busy timeout). Use it when the transaction reads
  // before it writes and another connection may write meanwhile: a deferred one would then fail its
  // first write with "database is locked" without waiting.
  static Result<Transaction> begin_immediate(Db& db);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();
  void rollback();

 private:
  explicit Transaction(Db& db) : db_(&db) {}
  Db* db_;
};

// Sets one of the connection's integer settings ("cache_size", "mmap_size", ...) for the life of the
// object and puts the connection's own value back afterwards. When the value cannot be read or set,
// nothing changes and nothing is put back.
class ScopedPragma {
 public:
  ScopedPragma(Db& db, std::string_view name, std::int64_t value);
  ~ScopedPragma();
  ScopedPragma(const ScopedPragma&) = delete;
  ScopedPragma& operator=(const ScopedPragma&) = delete;

 private:
  Db& db_;
  std::string name_;
  std::optional<std::int64_t> previous_;
};

// On every way out of a long write (a scan, a duplicate run), checkpoints with TRUNCATE: the log
// grows to the largest transaction (an index built at the end: gigabytes on millions of nodes) and,
// merely checkpointed, keeps that size on disk for as long as a connection stays open. TRUNCATE waits
// (up to the busy timeout) for readers of older pages; when it cannot finish, the log is only kept.
class LogTruncatedAtEnd {
 public:
  LogTruncatedAtEnd(Db& db, std::string_view who) : db_(db), who_(who) {}
  ~LogTruncatedAtEnd();
  LogTruncatedAtEnd(const LogTruncatedAtEnd&) = delete;
  LogTruncatedAtEnd& operator=(const LogTruncatedAtEnd&) = delete;

 private:
  Db& db_;
  std::string who_;
};

// Runs body with the connection's foreign keys off, so deletes cascade nowhere; they are switched on
// again whatever body returned. A failure to switch them on again wins over body's outcome. SQLite
// ignores the pragma inside a transaction, so this must run outside one.
template <class F>
Status with_foreign_keys_off(Db& db, F&& body) {
  if (auto s = db.exec("PRAGMA foreign_keys = OFF;"); !s) return s;
  Status outcome = body();
  if (auto s = db.exec("PRAGMA foreign_keys = ON;"); !s) return s;
  return outcome;
}

}  // namespace db

}  // namespace core
