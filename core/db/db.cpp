#include "core/db/db.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "core/db/node_rows.hpp"
#include "util/text.hpp"

namespace core {

namespace db {

// Memory statistics take a global lock on every allocation. SQLite refuses the setting once it is
// initialised, which only leaves them on.
void configure_process() {
  if (int rc = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); rc != SQLITE_OK)
    fmt::print(stderr, "varnholme db: memory statistics left on: {}\n", sqlite3_errstr(rc));
  // glibc gives every thread that allocates an arena of its own, and an arena keeps the memory it once
  // held: a duplicate run's eight readers held about 40 MB that way over a million files, for no
  // measurable speed (they allocate once per class of files, not per block).
  ::mallopt(M_ARENA_MAX, 2);
  // A block this large (an answer of tens or hundreds of megabytes) is mapped on its own and given
  // back when freed; left to glibc, the threshold rises to each block freed and the next such answer
  // stays in the heap after it went: 60 MB kept after a duplicate list of 5,000,000 files.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

Error sqlite_error(sqlite3* conn) { return Error::sqlite(conn ? sqlite3_errmsg(conn) : "out of memory"); }

bool file_looks_damaged(const std::filesystem::path& path) {
  // Only a regular file is opened, and the file a link leads to by its own name: a FIFO's reader
  // would wait for a writer, or take its data.
  std::string target = path.native();
  struct stat named {};
  if (::lstat(target.c_str(), &named) != 0) return false;
  if (S_ISLNK(named.st_mode)) {
    char* resolved = ::realpath(target.c_str(), nullptr);
    if (!resolved) return false;
    target = resolved;
    std::free(resolved);
    if (::lstat(target.c_str(), &named) != 0) return false;
  }
  if (!S_ISREG(named.st_mode)) return false;
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  unsigned char header[100];
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const ssize_t got = regular ? ::pread(fd, header, sizeof header, 0) : -1;
  ::close(fd);
  if (!regular || got < 0 || st.st_size == 0) return false;
  if (got < static_cast<ssize_t>(sizeof header)) return true;
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return true;
  const auto be32 = [&](int at) {
    return (std::uint32_t{header[at]} << 24) | (std::uint32_t{header[at + 1]} << 16) |
           (std::uint32_t{header[at + 2]} << 8) | std::uint32_t{header[at + 3]};
  };
  std::uint64_t page_size = (std::uint32_t{header[16]} << 8) | header[17];
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || (page_size & (page_size - 1)) != 0) return true;
  // The page count is only trusted when it is set and the change counter it was stored with matches,
  // and when no WAL with content lies beside: a checkpoint cut short by a crash leaves the first page
  // written before the last ones, and the WAL still holds them all.
  if (be32(28) == 0 || be32(24) != be32(92)) return false;
  struct stat wal {};
  if (::stat((path.native() + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) return false;
  return static_cast<std::uint64_t>(st.st_size) < be32(28) * page_size;
}

namespace {

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

Stmt::Stmt(Stmt&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), in_use_(std::exchange(o.in_use_, nullptr)), bind_rc_(o.bind_rc_) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    this->~Stmt();
    stmt_ = std::exchange(o.stmt_, nullptr);
    in_use_ = std::exchange(o.in_use_, nullptr);
    bind_rc_ = o.bind_rc_;
  }
  return *this;
}

Stmt::~Stmt() {
  if (!stmt_) return;
  if (in_use_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

void Stmt::note(int rc) {
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Stmt& Stmt::bind(int idx, std::int64_t v) {
  note(sqlite3_bind_int64(stmt_, idx, v));
  return *this;
}
Stmt& Stmt::bind(int idx, double v) {
  note(sqlite3_bind_double(stmt_, idx, v));
  return *this;
}
Stmt& Stmt::bind(int idx, std::string_view v) {
  note(sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::bind_pointer(int idx, void* p, const char* type) {
  note(sqlite3_bind_pointer(stmt_, idx, p, type, nullptr));
  return *this;
}
Stmt& Stmt::bind_null(int idx) {
  note(sqlite3_bind_null(stmt_, idx));
  return *this;
}

Result<bool> Stmt::step() {
  if (bind_rc_ != SQLITE_OK) return fail(Error::sqlite(sqlite3_errstr(bind_rc_)));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto err = sqlite_error(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return fail(std::move(err));
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

void Stmt::reset() { sqlite3_reset(stmt_); }

Error Stmt::column_type_error(int col, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return Error::sqlite(fmt::format("invalid column type {} at index {}, name {} (expected {})",
                                   type_name(sqlite3_column_type(stmt_, col)), col, name ? name : "?", wanted));
}

Result<std::int64_t> Stmt::get_i64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return fail(column_type_error(col, "Integer"));
  return sqlite3_column_int64(stmt_, col);
}

Result<std::optional<std::int64_t>> Stmt::get_opt_i64(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (t != SQLITE_INTEGER) return fail(column_type_error(col, "Integer"));
  return std::optional<std::int64_t>{sqlite3_column_int64(stmt_, col)};
}

std::string Stmt::col_text(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::string> Stmt::get_text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return fail(column_type_error(col, "Text"));
  return col_text(col);
}

Result<std::optional<std::string>> Stmt::get_opt_text(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_NULL) return std::optional<std::string>{};
  if (t != SQLITE_TEXT) return fail(column_type_error(col, "Text"));
  return std::optional<std::string>{col_text(col)};
}

Result<Transaction> Transaction::begin(Db& db) {
  if (auto s = db.exec("BEGIN DEFERRED"); !s) return fail(s.error());
  return Transaction(db);
}

Result<Transaction> Transaction::begin_immediate(Db& db) {
  if (auto s = db.exec("BEGIN IMMEDIATE"); !s) return fail(s.error());
  return Transaction(db);
}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (!db_) return fail(Error::other("transaction already ended"));
  auto s = db_->exec("COMMIT");
  if (!s) {
    rollback();
    return s;
  }
  db_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!db_) return;
  // Rolling back after SQLite already ended the transaction itself (some errors do) is harmless.
  if (!sqlite3_get_autocommit(db_->raw())) sqlite3_exec(db_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  db_ = nullptr;
}

}  // namespace db

namespace {

// Turning a file that is not yet in WAL mode into one needs an exclusive lock, and when two new
// connections race for it SQLite answers busy at once instead of calling the busy handler (waiting
// could deadlock). So the switch is retried here until the connection's own busy timeout.
Status switch_to_wal(sqlite3* conn, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int rc = sqlite3_exec(conn, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return fail(db::sqlite_error(conn));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// An index lists every file name of the user's folders: a new database file is the user's alone.
// SQLite gives its -wal and -shm files the mode of the database file, so they follow.
void create_private_file(const std::filesystem::path& path) {
  const std::string& p = path.native();
  if (p.empty() || p == ":memory:" || p.starts_with("file:")) return;
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

Result<Db> Db::open(const std::filesystem::path& path) { return open_with(path, false); }

Result<Db> Db::open_for_query(const std::filesystem::path& path) { return open_with(path, true); }

Result<Db> Db::open_with(const std::filesystem::path& path, bool query_mode) {
  // The query connection must never create a file: a volume without an index stays without one.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (!query_mode) {
    flags |= SQLITE_OPEN_CREATE;
    create_private_file(path);
  }
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &conn, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto err = conn ? db::sqlite_error(conn) : Error::sqlite(sqlite3_errstr(rc));
    sqlite3_close_v2(conn);
    return fail(std::move(err));
  }
  Db db(conn, query_mode);
  if (db::register_node_rows(conn) != SQLITE_OK) return fail(db::sqlite_error(conn));
  // The timeout comes first: the pragmas read the file, and a connection opening or checkpointing
  // at the same moment would otherwise fail them at once with "database is locked".
  const int timeout_ms = query_mode ? 5000 : 30000;
  if (sqlite3_busy_timeout(conn, timeout_ms) != SQLITE_OK) return fail(db::sqlite_error(conn));
  if (auto s = switch_to_wal(conn, timeout_ms); !s) return fail(s.error());
  std::string pragmas = "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;";
  // No connection maps the file into memory (SQLite's default, set here in so many words): a file cut
  // short by another party while a read touched a mapped page past its new end killed the process with
  // SIGBUS, which no handler can recover from. Read with pread instead, a short read is a damaged file,
  // which the caller sets aside and says so.
  pragmas += " PRAGMA mmap_size = 0;";
  if (query_mode) pragmas += " PRAGMA cache_size = -65536;";
  if (auto s = db.exec(pragmas); !s) return fail(s.error());
  return db;
}

namespace {

// A path as the file name of an SQLite URI: every byte but the unreserved ones percent-encoded.
std::string uri_path(const std::filesystem::path& path) { return "file:" + util::percent_encode_path(path.native()); }

// Opens and reads the catalogue once, so a connection that cannot read fails here and not later.
Result<sqlite3*> open_and_read(const std::string& name, int flags, const char* setup) {
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &conn, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(conn, 30000);
  if (rc == SQLITE_OK) rc = sqlite3_exec(conn, setup, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(conn, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return conn;
  auto err = conn ? db::sqlite_error(conn) : Error::sqlite(sqlite3_errstr(rc));
  sqlite3_close_v2(conn);
  return fail(std::move(err));
}

bool has_wal_content(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat((path.native() + "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

Result<Db> Db::open_read_only(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::sqlite(sqlite3_errstr(SQLITE_CANTOPEN)));
  // On a full disk the file can still be opened for writing: in exclusive locking mode SQLite keeps
  // the WAL's index in the connection's own memory and needs no shared-memory file.
  auto conn =
      open_and_read(path.native(), SQLITE_OPEN_READWRITE, "PRAGMA locking_mode = EXCLUSIVE; PRAGMA query_only = ON;");
  // On a read-only mount: a shared-memory file left there is read as it is; failing that the file is
  // read as it stands, which is the whole database only when no WAL with content lies beside it.
  if (!conn) conn = open_and_read(uri_path(path) + "?mode=ro", SQLITE_OPEN_READONLY, "PRAGMA query_only = ON;");
  if (!conn && !has_wal_content(path))
    conn = open_and_read(uri_path(path) + "?immutable=1", SQLITE_OPEN_READONLY, "PRAGMA query_only = ON;");
  if (!conn) return fail(conn.error());
  Db db(*conn, true);
  if (db::register_node_rows(*conn) != SQLITE_OK) return fail(db::sqlite_error(*conn));
  return db;
}

Db::Db(Db&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)),
      query_mode_(o.query_mode_),
      cache_(std::move(o.cache_)),
      names_(std::move(o.names_)) {
  o.cache_.clear();
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    conn_ = std::exchange(o.conn_, nullptr);
    query_mode_ = o.query_mode_;
    cache_ = std::move(o.cache_);
    o.cache_.clear();
    names_ = std::move(o.names_);
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  names_.reset();
  if (conn_) sqlite3_close_v2(conn_);
  conn_ = nullptr;
}

db::ScopedPragma::ScopedPragma(Db& db, std::string_view name, std::int64_t value) : db_(db), name_(name) {
  auto current = db_.query_i64(fmt::format("PRAGMA {}", name_));
  if (current && db_.exec(fmt::format("PRAGMA {} = {}", name_, value))) previous_ = *current;
}

db::ScopedPragma::~ScopedPragma() {
  // A destructor cannot report; the setting only lives as long as this connection.
  if (!previous_) return;
  if (auto s = db_.exec(fmt::format("PRAGMA {} = {}", name_, *previous_)); !s)
    fmt::print(stderr, "varnholme db: PRAGMA {} not restored: {}\n", name_, s.error().text());
}

db::LogTruncatedAtEnd::~LogTruncatedAtEnd() {
  const int rc = sqlite3_wal_checkpoint_v2(db_.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK) fmt::print(stderr, "varnholme {}: checkpoint: {}\n", who_, sqlite3_errstr(rc));
}

Status Db::set_cache_size_kib(std::int64_t kib) {
  if (kib <= 0) return fail(Error::invalid_argument("cache size must be positive"));
  return exec("PRAGMA cache_size = -" + std::to_string(kib) + ";");
}

Status Db::exec(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(conn_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string detail = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return fail(Error::sqlite(std::move(detail)));
}

Result<db::Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(conn_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return fail(db::sqlite_error(conn_));
  if (!st) return fail(Error::sqlite("not an SQL statement"));
  return db::Stmt(st, nullptr);
}

Result<db::Stmt> Db::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    if (it->second.in_use) return prepare(sql);
  } else {
    sqlite3_stmt* st = nullptr;
    int rc =
        sqlite3_prepare_v3(conn_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) return fail(db::sqlite_error(conn_));
    if (!st) return fail(Error::sqlite("not an SQL statement"));
    it = cache_.emplace(std::string(sql), Cached{st, false}).first;
  }
  it->second.in_use = true;
  return db::Stmt(it->second.stmt, &it->second.in_use);
}

Result<std::int64_t> Db::query_i64(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(Error::sqlite("query returned no rows"));
  return st->get_i64(0);
}

}  // namespace core
