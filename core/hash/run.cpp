#include "core/hash/run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/db/nodes.hpp"
#include "core/hash/candidates.hpp"
#include "core/hash/groups.hpp"
#include "core/hash/in_step.hpp"
#include "core/hash/pipeline.hpp"
#include "core/hash/probe.hpp"
#include "core/hash/sha256.hpp"

namespace core::hash {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > u64_max - b ? u64_max : a + b; }

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? u64_max : r;
}

// A candidate's relative path in two parts that live as long as the run: its directory's path (none at
// the volume root) and its own name (NUL-terminated). Joined only where the text is needed.
struct RelPath {
  const std::string* dir = nullptr;
  const char* name = nullptr;

  // The relative path, after `prefix`.
  std::string text(std::string_view prefix = {}) const {
    const std::string_view own(name);
    std::string out;
    out.reserve(prefix.size() + (dir ? dir->size() + 1 : 0) + own.size());
    out += prefix;
    if (dir) {
      out += *dir;
      out += '/';
    }
    out += own;
    return out;
  }
};

// Relative paths of the candidates. The parent walk of the node store, remembering what it read: every
// directory row of the volume, read once per run and held compactly (about 30 bytes a folder), and the
// full path of each directory a part of the run needs, dropped when that part is done. Steps, limit and
// errors are those of the plain walk, so a chain that is broken, cyclic or too deep fails the same way.
class RelPathResolver {
 public:
  RelPathResolver(Db& db, std::int64_t volume_id) : db_(db), volume_id_(volume_id) {}

  // Reads every directory row of the volume in one pass, so that the walks need no query per
  // directory. A failure here leaves the rows to be read one by one, with the walk's own errors.
  void preload_directories() {
    if (preloaded_) return;
    preloaded_ = true;
    auto stmt = db_.prepare("SELECT id, name, parent_id FROM nodes WHERE volume_id = ?1 AND is_dir = 1");
    if (!stmt) return;
    stmt->bind(1, volume_id_);
    for (;;) {
      auto more = stmt->step();
      if (!more || !*more) break;
      auto name = stmt->get_text(1);
      auto parent = stmt->get_opt_i64(2);
      if (!name || !parent) break;
      dirs_.push_back({stmt->col_i64(0), parent->value_or(0), parent->has_value(), dir_names_.size()});
      dir_names_.append(*name);
      dir_names_ += '\0';
    }
    std::sort(dirs_.begin(), dirs_.end(), [](const DirRow& a, const DirRow& b) { return a.id < b.id; });
    dirs_.shrink_to_fit();
    dir_names_.shrink_to_fit();
  }

  // The directory paths made so far are not kept for later parts; each part holds those it uses.
  void forget_paths() { std::unordered_map<std::int64_t, Path>().swap(paths_); }

  using DirPath = std::shared_ptr<const std::string>;

  // The row must outlive the result (it holds the name), and `dir` must hold the directory's path.
  Result<RelPath> operator()(const CandidateRow& row, DirPath& dir_held) {
    if (!row.parent_id) return RelPath{nullptr, row.name.c_str()};
    auto dir = dir_path(*row.parent_id);
    if (!dir) return fail(dir.error());
    // One step per level: the file needs one more than its directory.
    if ((*dir)->steps + 1 > budget) return fail(too_deep());
    dir_held = (*dir)->path;
    return RelPath{dir_held.get(), row.name.c_str()};
  }

 private:
  static constexpr std::size_t budget = static_cast<std::size_t>(db::parent_walk_budget);
  static Error too_deep() { return Error::invalid_argument("parent chain too deep or cyclic"); }

  struct DirRow {
    std::int64_t id;
    std::int64_t parent;  // when has_parent
    bool has_parent;
    std::size_t name;  // where its name begins in dir_names_
  };
  struct Row {
    std::string_view name;
    std::optional<std::int64_t> parent_id;
  };
  struct Path {
    DirPath path;
    std::size_t steps;  // rows a plain walk reads for this directory
  };

  Result<Row> row(std::int64_t id) {
    auto at =
        std::lower_bound(dirs_.begin(), dirs_.end(), id, [](const DirRow& d, std::int64_t v) { return d.id < v; });
    if (at != dirs_.end() && at->id == id)
      return Row{dir_names_.c_str() + at->name, at->has_parent ? std::optional(at->parent) : std::nullopt};
    if (auto it = read_.find(id); it != read_.end()) return Row{it->second.first, it->second.second};
    auto stmt = db_.cached("SELECT name, parent_id FROM nodes WHERE id = ?1 AND volume_id = ?2");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, id).bind(2, volume_id_);
    auto found = stmt->step();
    if (!found) return fail(found.error());
    if (!*found) return fail(Error::not_found(db::node_not_found_message(id, volume_id_)));
    auto name = stmt->get_text(0);
    if (!name) return fail(name.error());
    auto parent = stmt->get_opt_i64(1);
    if (!parent) return fail(parent.error());
    auto& kept = read_.emplace(id, std::pair(std::move(*name), *parent)).first->second;
    return Row{kept.first, kept.second};
  }

  Result<const Path*> dir_path(std::int64_t dir_id) {
    if (auto it = paths_.find(dir_id); it != paths_.end()) return &it->second;
    std::vector<std::string_view> names;  // from dir_id upwards
    const Path* base = nullptr;
    std::int64_t current = dir_id;
    for (;;) {
      if (auto it = paths_.find(current); it != paths_.end()) {
        base = &it->second;
        break;
      }
      if (names.size() == budget) return fail(too_deep());
      auto r = row(current);
      if (!r) return fail(r.error());
      names.push_back(r->name);
      if (!r->parent_id) break;
      current = *r->parent_id;
    }
    std::size_t steps = names.size() + (base ? base->steps : 0);
    if (steps > budget) return fail(too_deep());
    std::string path = base ? *base->path : std::string();
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!path.empty()) path += '/';
      path += *it;
    }
    return &paths_.emplace(dir_id, Path{std::make_shared<const std::string>(std::move(path)), steps}).first->second;
  }

  Db& db_;
  std::int64_t volume_id_;
  bool preloaded_ = false;
  std::vector<DirRow> dirs_;  // every directory of the volume, by id
  std::string dir_names_;     // their names, NUL after each
  std::unordered_map<std::int64_t, std::pair<std::string, std::optional<std::int64_t>>> read_;  // rows read one by one
  std::unordered_map<std::int64_t, Path> paths_;  // directories of the parts of the run under way
};

using FileId = std::pair<std::uint64_t, std::uint64_t>;  // (device, inode)

struct FileIdHash {
  std::size_t operator()(const FileId& id) const {
    return std::hash<std::uint64_t>{}(id.second * 0x9E3779B97F4A7C15ull ^ id.first);
  }
};

// Digests are committed in batches: a commit per file costs far more than hashing a small file, and
// every commit writes out again the pages of the digest index it touched (keyed by digest, so nearly
// all of them) and checkpoints them. A transaction is committed once it has been open for a few
// seconds, so a run commits a handful of times whatever its number of files; a crash loses at most
// those seconds of derived data. Every way out of the run commits what was stored, so the digests
// stored before a cancel or an error stay.
class DigestWriter {
 public:
  static constexpr std::chrono::seconds commit_every{2};

  explicit DigestWriter(Db& db) : db_(db) {}
  // Every way out of the run commits; a failure here cannot reach the caller, whose own result is
  // already set, so it is logged and the uncommitted digests are lost (derived data, rebuilt by a run).
  ~DigestWriter() {
    if (auto r = flush(); !r) fmt::print(stderr, "varnholme hash: committing digests: {}\n", r.error().text());
  }

  Status put(std::int64_t node_id, const std::string& hex) {
    if (!insert_) {
      auto st = db_.prepare(
          "INSERT OR REPLACE INTO file_hashes (node_id, algo, hex, hashed_at) VALUES (?1, ?2, ?3, datetime('now'))");
      if (!st) return fail(st.error());
      insert_ = std::move(*st);
    }
    if (auto r = begin(); !r) return r;
    insert_.reset();
    insert_.bind(1, node_id).bind(2, algo_sha256).bind(3, hex);
    if (auto r = insert_.run(); !r) return r;
    if (++pending_ % 256 == 0 && std::chrono::steady_clock::now() - began_ >= commit_every) return flush();
    return {};
  }

  // The digest stored for node `from` belongs to node `to` instead.
  Status move(std::int64_t from, std::int64_t to) {
    if (auto r = begin(); !r) return r;
    auto st = db_.prepare("UPDATE file_hashes SET node_id = ?2 WHERE node_id = ?1");
    if (!st) return fail(st.error());
    return st->bind(1, from).bind(2, to).run();
  }

  Status flush() {
    if (!tx_) return {};
    auto r = tx_->commit();
    tx_.reset();
    pending_ = 0;
    return r;
  }

 private:
  Status begin() {
    if (tx_) return {};
    auto tx = db::Transaction::begin(db_);
    if (!tx) return fail(tx.error());
    tx_.emplace(std::move(*tx));
    began_ = std::chrono::steady_clock::now();
    return {};
  }

  Db& db_;
  db::Stmt insert_;
  std::optional<db::Transaction> tx_;
  std::chrono::steady_clock::time_point began_;
  std::size_t pending_ = 0;
};

// Deletes the volume's digests. When the file holds no digest of another volume's node (the rule for an
// index file), an unconditional DELETE with foreign keys off lets SQLite drop the table's pages at once
// rather than row by row and index entry by index entry. Nothing references file_hashes, so nothing
// could cascade either way.
//
// Freed pages are not overwritten one by one (secure_delete FAST rather than this build's default of
// on): zeroing every page of a table of digests doubled the cost of a run's reset, and what the pages
// held (node ids and digests) is no secret next to the node rows that stay. Cells removed within a
// page are still zeroed. The connection's own setting comes back afterwards.
Status delete_volume_digests(Db& db, std::int64_t volume_id) {
  // Another volume's node seeks two ranges of an index; a digest whose node is gone (left by a writer
  // without foreign keys) needs one lookup per digest.
  auto others = db.prepare(
      "SELECT EXISTS (SELECT 1 FROM nodes WHERE volume_id < ?1) OR EXISTS (SELECT 1 FROM nodes WHERE volume_id > ?1) "
      "OR EXISTS (SELECT 1 FROM file_hashes fh WHERE NOT EXISTS (SELECT 1 FROM nodes n WHERE n.id = fh.node_id))");
  if (!others) return fail(others.error());
  others->bind(1, volume_id);
  auto row = others->step();
  if (!row) return fail(row.error());
  const bool whole_table = *row && others->col_i64(0) == 0;
  others->reset();

  auto secure = db.query_i64("PRAGMA secure_delete");
  if (!secure) return fail(secure.error());
  if (auto r = db.exec("PRAGMA secure_delete = FAST"); !r) return r;
  Status deleted;
  if (whole_table) {
    deleted = db.exec("PRAGMA foreign_keys = OFF; DELETE FROM file_hashes;");
    if (auto restored = db.exec("PRAGMA foreign_keys = ON;"); deleted && !restored) deleted = restored;
  } else {
    auto del = db.prepare("DELETE FROM file_hashes WHERE node_id IN (SELECT id FROM nodes WHERE volume_id = ?1)");
    if (del) {
      deleted = del->bind(1, volume_id).run();
    } else {
      deleted = fail(del.error());
    }
  }
  auto restored = db.exec(fmt::format("PRAGMA secure_delete = {}", *secure == 2 ? "FAST" : *secure ? "ON" : "OFF"));
  if (!deleted) return deleted;
  return restored;
}

// The volume's digests and groups go before a run stores any.
Status reset_volume(Db& db, std::int64_t volume_id) {
  if (auto r = delete_volume_digests(db, volume_id); !r) return r;
  auto del = db.prepare("DELETE FROM dup_groups WHERE volume_id = ?1");
  if (!del) return fail(del.error());
  return del->bind(1, volume_id).run();
}

// The digest index (file_hashes by digest) is built once when the run has stored its digests, instead of
// kept current while it stores them: its keys come in random order, so on millions of digests nearly
// every insert landed on a page of its own that the page cache could not hold, and the log took a page
// write per digest (7 GB for five million entries, read back by every checkpoint). Nothing reads digests
// by their value while a run goes: the volume has no groups until its end. The index comes back with its
// own statement on every way out; a crash in between leaves it to the next open's migration.
class DigestIndexDeferred {
 public:
  explicit DigestIndexDeferred(Db& db) : db_(db) {}
  DigestIndexDeferred(const DigestIndexDeferred&) = delete;
  DigestIndexDeferred& operator=(const DigestIndexDeferred&) = delete;
  ~DigestIndexDeferred() {
    if (auto r = restore(); !r)
      fmt::print(stderr, "varnholme hash: restoring the digest index: {}\n", r.error().text());
  }

  Status drop() {
    if (sql_) return {};
    auto st = db_.prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1");
    if (!st) return fail(st.error());
    st->bind(1, name);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row || st->col_null(0)) return {};
    std::string create = st->col_text(0);
    st->reset();
    if (auto r = db_.exec(fmt::format("DROP INDEX {}", name)); !r) return r;
    sql_ = std::move(create);
    return {};
  }

  // An index that is back already (a writer's migration ran meanwhile) is left as it is.
  Status restore() {
    if (!sql_) return {};
    std::string create = *sql_;
    if (create.starts_with("CREATE INDEX ")) create.insert(13, "IF NOT EXISTS ");
    auto r = db_.exec(create);
    if (r) sql_.reset();
    return r;
  }

 private:
  static constexpr const char* name = "idx_file_hashes_hex";
  Db& db_;
  std::optional<std::string> sql_;
};

// Which of a file's names holds its digest. A folder reached through a link puts a second name on
// each file in it; the group must name the file where it lies, or trashing "it" removes the real
// file behind a name that the index keeps.
class FileNames {
 public:
  // `shared`: the identities that more than one candidate has; no other can be met twice.
  FileNames(std::string_view root, std::unordered_set<FileId, FileIdHash> shared)
      : root_(root), shared_(std::move(shared)) {}

  struct Named {
    std::int64_t node_id;
    std::string rel;  // its own text: a bucket read over several parts outlives a part's paths
  };

  // The name stored for the file, if any.
  Named* find(const FileId& id) {
    auto it = names_.find(id);
    return it == names_.end() ? nullptr : &it->second;
  }
  void add(const FileId& id, std::int64_t node_id, const RelPath& rel) {
    if (shared_.contains(id)) names_.emplace(id, Named{node_id, rel.text()});
  }

  // The path passes through no link: resolved, it is the resolved root joined with the path.
  bool at_own_place(const std::string& text) {
    if (!canonical_root_) canonical_root_ = canonical(root_).value_or(std::string());
    if (canonical_root_->empty()) return true;
    auto real = canonical(abs_path(root_, text));
    return real && *real == abs_path(*canonical_root_, text);
  }

 private:
  static std::optional<std::string> canonical(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string out(real);
    std::free(real);
    return out;
  }

  std::string root_;
  std::optional<std::string> canonical_root_;
  std::unordered_set<FileId, FileIdHash> shared_;
  std::unordered_map<FileId, Named, FileIdHash> names_;
};

HashProgress progress(std::string message, std::uint64_t files_done, std::uint64_t files_total,
                      std::uint64_t bytes_done, std::uint64_t bytes_total) {
  float pct = files_total == 0 ? 100.0f : static_cast<float>(files_done) / static_cast<float>(files_total) * 100.0f;
  return {std::move(message), pct, files_done, files_total, bytes_done, bytes_total};
}

// One part of the run: whole buckets, in bucket order, with each candidate's row (until its path is
// made) and size. The totals the progress reports are the whole run's.
struct Candidates {
  std::vector<CandidateRow> rows;  // until their paths are made
  std::vector<std::int64_t> ids;   // in the order of `rows`, for the rest of the part
  std::vector<SizeBucket> buckets;
  std::vector<std::int64_t> sizes;  // in the order of `rows`
  std::uint64_t files_total = 0;
  std::uint64_t bytes_total = 0;
};

// The rows of the candidates of buckets [b, e) of the plan, or of the candidates at [begin, end) of
// `plan.ids` within the one bucket b (a slice of a bucket too large for a part: no buckets then). A few
// rows are looked up by id (in id order, so neighbours share pages); when the part is a large share of
// the table, one straight pass over it is cheaper. A candidate whose row is gone since the plan keeps an
// empty name: it opens as nothing and is reported skipped.
Status read_part_rows(Db& db, std::int64_t volume_id, const CandidatePlan& plan, std::size_t b, std::size_t e,
                      Candidates& c, std::optional<std::pair<std::size_t, std::size_t>> slice, bool read_rows) {
  const std::size_t begin = slice ? slice->first : plan.buckets[b].begin;
  const std::size_t end = slice ? slice->second : plan.buckets[e - 1].end, n = end - begin;
  c.ids.assign(plan.ids.begin() + static_cast<std::ptrdiff_t>(begin),
               plan.ids.begin() + static_cast<std::ptrdiff_t>(end));
  c.buckets.clear();
  c.sizes.clear();
  c.sizes.reserve(n);
  if (slice) c.sizes.assign(n, plan.buckets[b].size);
  for (std::size_t k = b; k < e && !slice; ++k) {
    const auto& bucket = plan.buckets[k];
    c.buckets.push_back({bucket.size,
                         {plan.ids.begin() + static_cast<std::ptrdiff_t>(bucket.begin),
                          plan.ids.begin() + static_cast<std::ptrdiff_t>(bucket.end)}});
    c.sizes.insert(c.sizes.end(), bucket.count(), bucket.size);
  }
  if (!read_rows) return {};
  c.rows.assign(n, CandidateRow{});
  for (std::size_t k = 0; k < n; ++k) c.rows[k].id = c.ids[k];
  auto take = [&](std::size_t k, const db::Stmt& st, int name_col) -> Status {
    auto name = st.get_text(name_col);
    if (!name) return fail(name.error());
    auto parent = st.get_opt_i64(name_col + 1);
    if (!parent) return fail(parent.error());
    c.rows[k].name = std::move(*name);
    c.rows[k].parent_id = *parent;
    return {};
  };

  constexpr std::uint64_t lookup_cost = 4;  // rows of a straight pass that one lookup by id costs
  if (n * lookup_cost < plan.rows_seen) {
    std::vector<std::size_t> order(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return c.ids[x] < c.ids[y]; });
    auto st = db.cached("SELECT name, parent_id FROM nodes WHERE id = ?1 AND volume_id = ?2");
    if (!st) return fail(st.error());
    for (std::size_t k : order) {
      st->reset();
      st->bind(1, c.ids[k]).bind(2, volume_id);
      auto found = st->step();
      if (!found) return fail(found.error());
      if (*found)
        if (auto r = take(k, *st, 0); !r) return r;
    }
    return {};
  }
  auto st = db.prepare(
      "SELECT size_logical, id, name, parent_id FROM nodes NOT INDEXED WHERE volume_id = ?1 AND is_dir = 0 "
      "AND size_logical BETWEEN ?2 AND ?3");
  if (!st) return fail(st.error());
  st->bind(1, volume_id).bind(2, plan.buckets[b].size).bind(3, plan.buckets[e - 1].size);
  const auto first = plan.buckets.begin() + static_cast<std::ptrdiff_t>(b);
  const auto last = plan.buckets.begin() + static_cast<std::ptrdiff_t>(e);
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) return {};
    const std::int64_t size = st->col_i64(0), id = st->col_i64(1);
    auto bucket = std::lower_bound(first, last, size, [](const auto& x, std::int64_t v) { return x.size < v; });
    if (bucket == last || bucket->size != size) continue;
    const auto ids_begin = plan.ids.begin() + static_cast<std::ptrdiff_t>(bucket->begin);
    const auto ids_end = plan.ids.begin() + static_cast<std::ptrdiff_t>(bucket->end);
    auto at = std::lower_bound(ids_begin, ids_end, id);
    if (at == ids_end || *at != id) continue;
    const auto pos = static_cast<std::size_t>(at - plan.ids.begin());
    if (pos < begin || pos >= end) continue;
    if (auto r = take(pos - begin, *st, 2); !r) return r;
  }
}

// The same, in one read transaction: each lookup outside one took and gave back the file's read lock
// (a pair of system calls per candidate). A run that the plan read whole takes the plan's rows.
Status read_part(Db& db, std::int64_t volume_id, CandidatePlan& plan, std::size_t b, std::size_t e, Candidates& c,
                 std::optional<std::pair<std::size_t, std::size_t>> slice = std::nullopt) {
  if (!plan.rows.empty() && !slice && b == 0 && e == plan.buckets.size()) {
    std::vector<CandidateRow> rows = std::move(plan.rows);
    plan.rows.clear();
    auto r = read_part_rows(db, volume_id, plan, b, e, c, slice, false);
    c.rows = std::move(rows);
    return r;
  }
  std::optional<db::Transaction> tx;
  if (sqlite3_get_autocommit(db.raw())) {
    auto begun = db::Transaction::begin(db);
    if (!begun) return fail(begun.error());
    tx.emplace(std::move(*begun));
  }
  if (auto r = read_part_rows(db, volume_id, plan, b, e, c, slice, true); !r) return r;
  return tx ? tx->commit() : Status{};
}

// Every candidate's path of one part, rebuilt once: with the directories' paths cached, a path is two
// pointers. A path that cannot be rebuilt ends the run when the run reaches that file, not before.
struct CandidatePaths {
  explicit CandidatePaths(RelPathResolver& r) : resolver(r) {}
  CandidatePaths(const CandidatePaths&) = delete;
  CandidatePaths& operator=(const CandidatePaths&) = delete;
  ~CandidatePaths() { resolver.forget_paths(); }

  // The names are copied into one block, so `rows` may go once this returns.
  void resolve(const std::vector<CandidateRow>& rows) {
    if (!rows.empty()) resolver.preload_directories();
    rels.resize(rows.size());
    RelPathResolver::DirPath dir;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      auto rel = resolver(rows[k], dir);
      if (rel) {
        rels[k] = *rel;
        if (dir && (dirs.empty() || dirs.back() != dir)) dirs.push_back(dir);
      } else {
        errors.emplace(k, std::move(rel.error()));
      }
    }
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    // One block of names, NUL after each, instead of a string object per candidate (56 bytes and often
    // a heap block each).
    std::size_t total = 0;
    for (const auto& r : rows) total += r.name.size() + 1;
    names.reserve(total);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const std::size_t at = names.size();
      names.append(rows[k].name.c_str(), rows[k].name.size() + 1);
      if (rels[k].name) rels[k].name = names.data() + at;
    }
  }

  RelPathResolver& resolver;
  std::vector<RelPathResolver::DirPath> dirs;  // hold the directory paths the RelPaths point into
  std::string names;                           // owns the names they point into
  std::vector<RelPath> rels;
  std::unordered_map<std::size_t, Error> errors;
};

// The candidates with a path in runs of at most `chunk` files of one directory: a directory is opened
// once per run and its files are looked up by name in it, not by a walk of their whole path each, and a
// folder of thousands of files is shared among the workers rather than left to one.
std::vector<std::vector<std::size_t>> by_directory(const std::vector<RelPath>& rels, std::size_t chunk) {
  std::unordered_map<const std::string*, std::size_t> open;  // directory path → its run being filled
  std::vector<std::vector<std::size_t>> out;
  for (std::size_t k = 0; k < rels.size(); ++k) {
    if (!rels[k].name) continue;
    auto [it, fresh] = open.try_emplace(rels[k].dir, out.size());
    if (!fresh && out[it->second].size() == chunk) it->second = out.size(), fresh = true;
    if (fresh) out.emplace_back();
    out[it->second].push_back(k);
  }
  return out;
}

void sample_directory(std::string_view root, const CandidatePaths& paths, const std::vector<std::size_t>& files,
                      std::vector<Sample>& samples) {
  const RelPath& first = paths.rels[files.front()];
  const std::string dir = first.dir ? abs_path(root, *first.dir) : std::string(root.empty() ? "." : root);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // its files cannot be read either
  for (std::size_t k : files) {
    try {
      samples[k] = sample_file_at(fd, paths.rels[k].name);
    } catch (...) {
      samples[k] = {};
    }
  }
  ::close(fd);
}

struct Sampled {
  std::vector<OnDisk> files;                      // per candidate: the file its sample found
  std::vector<std::vector<std::size_t>> classes;  // the files worth reading whole, by sample class
  std::vector<std::int32_t> class_of;             // per candidate: its class, or -1
};

// Every candidate is sampled (its first and last blocks) before any is read whole, so that a file is
// read only when another file of its bucket, with another identity, has its size on disk and its
// sample. The workers sample while this thread resets the volume's digests and groups, then lends a
// hand. A name without a path counts as nothing here.
Result<std::vector<Sample>> sample_part(Db& db, std::int64_t volume_id, std::string_view root,
                                        const CandidatePaths& paths, unsigned workers, const CancelFlag& cancel,
                                        bool reset) {
  std::vector<Sample> samples(paths.rels.size());
  const auto chunks = by_directory(paths.rels, 64);
  {
    BackgroundLoop look(chunks.size(), workers, [&](std::size_t d) {
      if (cancel.is_cancelled()) return;
      try {
        sample_directory(root, paths, chunks[d], samples);
      } catch (...) {
        // Not sampled: not read either.
      }
    });

    if (reset)
      if (auto r = reset_volume(db, volume_id); !r) return fail(r.error());
    look.help();
  }
  return samples;
}

Result<Sampled> sample_and_reset(Db& db, std::int64_t volume_id, std::string_view root, const Candidates& c,
                                 const CandidatePaths& paths, unsigned workers, const CancelFlag& cancel, bool reset) {
  Sampled out;
  auto sampled = sample_part(db, volume_id, root, paths, workers, cancel, reset);
  if (!sampled) return fail(sampled.error());
  std::vector<Sample> samples = std::move(*sampled);
  out.classes = sample_classes(c.buckets, samples);
  if (out.classes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return fail(Error::invalid_argument("too many classes of files"));
  out.class_of.assign(c.ids.size(), -1);
  for (std::size_t i = 0; i < out.classes.size(); ++i)
    for (std::size_t k : out.classes[i]) out.class_of[k] = static_cast<std::int32_t>(i);
  // The samples' keys made the classes; the run needs only what each found on disk.
  out.files.reserve(samples.size());
  for (const Sample& s : samples) out.files.push_back(s.file);
  return out;
}

// A group found by the run: 48 bytes, the digest as bytes (its text is made when the group is stored).
struct FoundGroup {
  std::int64_t size = 0;
  std::int64_t count = 0;
  std::array<unsigned char, 32> sha256{};
};

// (size, digest) pairs held by two files or more, one group each, in (size, digest) order, added to
// `groups`. `stored` lists the candidates whose digest was stored; the digests are read where the
// workers left them, not kept a second time as text (a million hex strings were a fifth of a large
// run's memory).
void group_digests(std::vector<std::size_t> stored, const std::vector<std::int64_t>& sizes,
                   const std::vector<ClassDigest>& read, std::vector<FoundGroup>& groups) {
  auto key = [&](std::size_t i) { return std::pair(sizes[i], *read[i].sha256); };
  std::sort(stored.begin(), stored.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  for (std::size_t i = 0; i < stored.size();) {
    std::size_t j = i + 1;
    while (j < stored.size() && key(stored[j]) == key(stored[i])) ++j;
    if (j - i >= 2) groups.push_back({sizes[stored[i]], static_cast<std::int64_t>(j - i), *read[stored[i]].sha256});
    i = j;
  }
}

// The groups in one transaction, a slice at a time as text.
Status store_groups(Db& db, std::int64_t volume_id, const std::vector<FoundGroup>& groups) {
  std::optional<db::Transaction> tx;
  if (groups.size() > 1) {
    auto begun = db::Transaction::begin(db);
    if (!begun) return fail(begun.error());
    tx.emplace(std::move(*begun));
  }
  constexpr std::size_t slice = 4096;
  std::vector<DigestCount> text;
  for (std::size_t i = 0; i < groups.size(); i += slice) {
    text.clear();
    for (std::size_t k = i; k < std::min(groups.size(), i + slice); ++k)
      text.push_back({groups[k].size, to_hex(groups[k].sha256.data()), groups[k].count});
    if (auto r = insert_dup_groups(db, volume_id, text); !r) return r;
  }
  return tx ? tx->commit() : Status{};
}

// The identities (device, inode) that two candidates or more may store a digest for: only those need
// to be remembered while the run goes, to tell a second name of a file from a file of its own.
std::unordered_set<FileId, FileIdHash> shared_identities(const std::vector<OnDisk>& files,
                                                         const std::vector<std::int32_t>& class_of) {
  std::vector<FileId> ids;
  for (std::size_t k = 0; k < class_of.size(); ++k)
    if (class_of[k] >= 0) ids.emplace_back(files[k].device, files[k].inode);
  std::sort(ids.begin(), ids.end());
  std::unordered_set<FileId, FileIdHash> out;
  for (std::size_t i = 1; i < ids.size(); ++i)
    if (ids[i] == ids[i - 1]) out.insert(ids[i]);
  return out;
}

// Stores the digest of a candidate that could pair (`sha256` when it was read and another file shares
// it) unless another name of its file holds one already; true when it stored one. Another name of a
// file already stored read nothing.
Result<bool> settle_file(std::int64_t node_id, const RelPath& rel, const OnDisk& file,
                         const std::array<unsigned char, 32>* sha256, FileNames& names, DigestWriter& digests) {
  const FileId id{file.device, file.inode};
  if (auto* first = names.find(id)) {
    if (!names.at_own_place(first->rel)) {
      if (std::string text = rel.text(); names.at_own_place(text)) {
        // The file was stored under a name through a link; its own name takes the digest over.
        if (auto r = digests.move(first->node_id, node_id); !r) return fail(r.error());
        *first = {node_id, std::move(text)};
      }
    }
    return false;
  }
  if (!sha256) return false;
  names.add(id, node_id, rel);
  if (auto r = digests.put(node_id, to_hex(sha256->data())); !r) return fail(r.error());
  return true;
}

// What the run has done so far, across its parts.
struct Tally {
  std::uint64_t files_done = 0, bytes_done = 0;
  std::uint64_t files_total = 0, bytes_total = 0;
};

void report_progress(const ProgressCallback& on_progress, const Tally& t, std::string message) {
  if (on_progress) on_progress(progress(std::move(message), t.files_done, t.files_total, t.bytes_done, t.bytes_total));
}

// The hash loop: the classes read by the workers, as far ahead as they get; candidates taken in order
// on this thread, which stores the digests and reports once per file.
class HashLoop {
 public:
  HashLoop(std::string_view root, const Candidates& c, const CandidatePaths& paths, const Sampled& sampled,
           unsigned workers, const CancelFlag& cancel, const ProgressCallback& on_progress, Tally& tally,
           ReaderSlots* slots = nullptr)
      : root_(root),
        c_(c),
        paths_(paths),
        sampled_(sampled),
        workers_(workers),
        cancel_(cancel),
        on_progress_(on_progress),
        tally_(tally),
        slots_(slots) {}
  HashLoop(const HashLoop&) = delete;
  HashLoop& operator=(const HashLoop&) = delete;

  // The workers begin to read the classes (with slots: as slots come free). Called by run if not before.
  void start() {
    if (tasks_) return;
    read_.assign(c_.ids.size(), ClassDigest{});
    tasks_.emplace(
        sampled_.classes.size(), workers_,
        [this](std::size_t k, const std::atomic<bool>& stop) { read_class(k, read_, stop); }, slots_);
  }

  // Adds the groups of the digests stored to `groups`. The volume's digests were all deleted before, and
  // a group lies within one bucket, so these are exactly the groups a rebuild from the table would find:
  // grouping them here spares that query. A cancelled run reports "cancelled" and stops early; what it
  // stored stays.
  // `meanwhile` runs on this thread once the workers have begun to read, before the first file is settled.
  Status run(DigestWriter& digests, std::vector<FoundGroup>& groups, const std::function<Status()>& meanwhile = {}) {
    std::vector<std::size_t> stored;
    if (c_.ids.empty()) return meanwhile ? meanwhile() : Status{};

    const std::size_t n = c_.ids.size();
    start();
    std::vector<ClassDigest>& read = read_;
    OrderedTasks& tasks = *tasks_;
    if (meanwhile)
      if (auto r = meanwhile(); !r) return r;
    // Of the stored digests whose file has two names.
    FileNames names(root_, shared_identities(sampled_.files, sampled_.class_of));

    for (std::size_t i = 0; i < n; ++i) {
      if (cancel_.is_cancelled()) {
        if (auto r = digests.flush(); !r) return r;
        cancelled_ = true;
        report("cancelled");
        return {};
      }
      if (auto e = paths_.errors.find(i); e != paths_.errors.end()) return fail(e->second);
      if (sampled_.class_of[i] >= 0) tasks.ensure(static_cast<std::size_t>(sampled_.class_of[i]));
      const RelPath& rel = paths_.rels[i];
      auto kept = settle(i, read[i], names, digests);
      if (!kept) return fail(kept.error());
      if (*kept) stored.push_back(i);
      ++tally_.files_done;
      report(rel.text(*kept ? "hashed " : "skip "));
    }
    // What a part stored is committed before the next part is planned and sampled, which takes a while.
    if (auto r = digests.flush(); !r) return r;
    group_digests(std::move(stored), c_.sizes, read, groups);
    return {};
  }

  void report(std::string message) { report_progress(on_progress_, tally_, std::move(message)); }
  bool cancelled() const { return cancelled_; }

 private:
  // On a worker, or on this thread when it gets there first.
  void read_class(std::size_t k, std::vector<ClassDigest>& read, const std::atomic<bool>& stop) {
    const auto& members = sampled_.classes[k];
    try {
      std::vector<ClassFile> files;
      files.reserve(members.size());
      for (std::size_t m : members) files.push_back({abs_path(root_, paths_.rels[m].text()), sampled_.files[m]});
      auto digests = digest_class(files, stop);
      for (std::size_t j = 0; j < members.size(); ++j) read[members[j]] = std::move(digests[j]);
    } catch (...) {
      // Unreadable as far as the run is concerned: no digests.
    }
  }

  Result<bool> settle(std::size_t i, const ClassDigest& read, FileNames& names, DigestWriter& digests) {
    tally_.bytes_done = add_sat(tally_.bytes_done, read.bytes_read);
    if (sampled_.class_of[i] < 0) return false;
    return settle_file(c_.ids[i], paths_.rels[i], sampled_.files[i], read.sha256 ? &*read.sha256 : nullptr, names,
                       digests);
  }

  std::string_view root_;
  const Candidates& c_;
  const CandidatePaths& paths_;
  const Sampled& sampled_;
  unsigned workers_;
  const CancelFlag& cancel_;
  const ProgressCallback& on_progress_;
  Tally& tally_;
  ReaderSlots* slots_;
  bool cancelled_ = false;
  std::vector<ClassDigest> read_;      // written by a class's task, read by run once it is done
  std::optional<OrderedTasks> tasks_;  // last: its workers use the members above
};

// What a run holds for all of its parts and shares with each.
struct RunShared {
  Db& db;
  std::int64_t volume_id;
  std::string_view root;
  CandidatePlan& plan;
  const HashRunOptions& options;
  const CancelFlag& cancel;
  const ProgressCallback& on_progress;
  Tally& tally;
  RelPathResolver& resolver;
  DigestIndexDeferred& deferred;
  DigestWriter& digests;
  std::vector<FoundGroup>& groups;
  bool reset = false;     // the volume's digests and groups are gone
  bool reported = false;  // "hashing" was reported
  bool cancelled = false;
};

// A bucket of more candidates than a part holds (the empty files of a volume, hundreds of thousands of
// them), gone through a slice of a part's size at a time, three times: to sample its files, to read the
// classes, to store the digests and report in candidate order. What must be seen whole lives for the
// bucket, compactly: what each sample found (to make the classes), each file's class, digest (as an
// index into the distinct digests) and bytes read, and the names of files with a second name. Rows,
// paths and the classes' file lists live for one slice; a class of a few identities read side by side
// is held until its last file's slice. The reports, digests and groups are those of the bucket as one
// part.
class LargeBucket {
 public:
  LargeBucket(RunShared& run, std::size_t bucket)
      : run_(run),
        size_(run.plan.buckets[bucket].size),
        bucket_(bucket),
        begin_(run.plan.buckets[bucket].begin),
        n_(run.plan.buckets[bucket].count()) {}

  Status run() {
    if (auto r = sample(); !r) return r;
    if (!run_.reported) {
      report_progress(run_.on_progress, run_.tally, "hashing");
      run_.reported = true;
    }
    if (auto r = read(); !r) return r;
    return settle();
  }

 private:
  using Digest = std::array<unsigned char, 32>;
  // Unshared files of a class read alone handed to a worker at a time: enough to make a task's cost
  // small beside its files', few enough that every worker gets several and a slice's last ones end
  // together.
  std::size_t alone_batch() const {
    return std::clamp<std::size_t>(part() / (4 * std::max(run_.options.workers, 1u)), 1, 256);
  }

  struct Slice {
    Candidates c;
    std::optional<CandidatePaths> paths;
  };

  // Slice s: its rows read and their paths made.
  Result<std::unique_ptr<Slice>> slice(std::size_t s) {
    auto out = std::make_unique<Slice>();
    const std::size_t from = begin_ + s * part(), to = std::min(begin_ + n_, from + part());
    if (auto r = read_part(run_.db, run_.volume_id, run_.plan, bucket_, bucket_ + 1, out->c, std::pair(from, to)); !r)
      return fail(r.error());
    out->paths.emplace(run_.resolver);
    out->paths->resolve(out->c.rows);
    std::vector<CandidateRow>().swap(out->c.rows);
    return out;
  }

  std::size_t part() const { return std::max<std::size_t>(run_.options.part_files, 1); }
  std::size_t slices() const { return (n_ + part() - 1) / part(); }
  unsigned workers(std::size_t tasks) const {
    return static_cast<unsigned>(std::min<std::size_t>(run_.options.workers, tasks));
  }

  Status sample() {
    std::vector<Sample> samples;
    samples.reserve(n_);
    for (std::size_t s = 0; s < slices(); ++s) {
      auto sl = slice(s);
      if (!sl) return fail(sl.error());
      auto got = sample_part(run_.db, run_.volume_id, run_.root, *(*sl)->paths, workers((*sl)->c.ids.size()),
                             run_.cancel, !run_.reset);
      if (!got) return fail(got.error());
      run_.reset = true;
      if (auto r = run_.deferred.drop(); !r) return r;
      samples.insert(samples.end(), got->begin(), got->end());
      if (run_.cancel.is_cancelled()) break;  // reported when the files are settled
    }
    samples.resize(n_);
    classes_ = sample_classes({SizeBucket{size_, std::vector<std::int64_t>(n_)}}, samples);
    if (classes_.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
      return fail(Error::invalid_argument("too many classes of files"));
    class_of_.assign(n_, -1);
    for (std::size_t i = 0; i < classes_.size(); ++i)
      for (std::size_t k : classes_[i]) class_of_[k] = static_cast<std::int32_t>(i);
    files_.reserve(n_);
    for (const Sample& x : samples) files_.push_back(x.file);
    shared_ = shared_identities(files_, class_of_);
    return {};
  }

  // The classes read, a slice at a time: a class of more identities than are read side by side has the
  // files of each slice read one by one, as digest_class would, and its unshared digests dropped at the
  // end; a smaller class is read whole at its last file's slice.
  Status read() {
    digest_of_.assign(n_, 0);
    bytes_read_.assign(n_, 0);
    std::vector<char> alone(classes_.size(), 0);
    // Per class read alone, the identities read that another name may meet again.
    std::unordered_map<std::int32_t, std::set<FileId>> read_ids;
    for (std::size_t i = 0; i < classes_.size(); ++i) {
      std::vector<FileId> ids;
      for (std::size_t k : classes_[i]) ids.emplace_back(files_[k].device, files_[k].inode);
      std::sort(ids.begin(), ids.end());
      if (static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin()) > in_step_limit) {
        alone[i] = 1;
        read_ids[static_cast<std::int32_t>(i)];
      }
    }
    std::unordered_map<std::int32_t, std::vector<ClassFile>> pending;  // classes read side by side, until whole
    for (std::size_t s = 0; s < slices() && !run_.cancel.is_cancelled(); ++s) {
      auto sl = slice(s);
      if (!sl) return fail(sl.error());
      const CandidatePaths& paths = *(*sl)->paths;
      const std::size_t first = s * part();
      struct Task {
        std::int32_t cls;
        std::vector<std::size_t> alone;   // this slice's files of a class read alone (slice positions)
        std::vector<ClassFile> together;  // or the whole class read side by side
      };
      std::vector<Task> tasks;
      std::unordered_map<std::int32_t, std::size_t> task_of;   // classes read alone: their shared files
      std::unordered_map<std::int32_t, std::size_t> batch_of;  // and the batch that takes their next unshared one
      const std::size_t batch = alone_batch();
      for (std::size_t j = 0; j < paths.rels.size(); ++j) {
        const std::size_t k = first + j;
        const std::int32_t cls = class_of_[k];
        if (cls < 0) continue;
        const RelPath& rel = paths.rels[j];
        if (alone[static_cast<std::size_t>(cls)]) {
          // A file no other candidate shares is read by whichever worker takes its batch, so a class of
          // a hundred thousand empty files is read by every worker; the names of a shared file stay in
          // one task per class, which alone reads that file once.
          if (!shared_.contains({files_[k].device, files_[k].inode})) {
            auto [it, fresh] = batch_of.try_emplace(cls, tasks.size());
            if (fresh || tasks[it->second].alone.size() == batch) {
              it->second = tasks.size();
              tasks.push_back({cls, {}, {}});
            }
            tasks[it->second].alone.push_back(j);
            continue;
          }
          auto [it, fresh] = task_of.try_emplace(cls, tasks.size());
          if (fresh) tasks.push_back({cls, {}, {}});
          tasks[it->second].alone.push_back(j);
          continue;
        }
        auto& files = pending[cls];
        files.push_back({rel.name ? abs_path(run_.root, rel.text()) : std::string(), files_[k]});
        if (k == classes_[static_cast<std::size_t>(cls)].back()) {
          tasks.push_back({cls, {}, std::move(files)});
          pending.erase(cls);
        }
      }
      std::atomic<bool> stop{false};
      BackgroundLoop loop(tasks.size(), workers(tasks.size()), [&](std::size_t t) {
        try {
          Task& task = tasks[t];
          if (run_.cancel.is_cancelled()) return;
          if (!task.together.empty()) {
            auto got = digest_class(task.together, stop);
            const auto& members = classes_[static_cast<std::size_t>(task.cls)];
            for (std::size_t m = 0; m < members.size(); ++m) keep(members[m], got[m]);
            return;
          }
          auto& done = read_ids.at(task.cls);  // only the task of a class's shared files touches it
          for (std::size_t j : task.alone) {
            if (run_.cancel.is_cancelled()) return;
            const std::size_t k = first + j;
            const FileId id{files_[k].device, files_[k].inode};
            const RelPath& rel = paths.rels[j];
            const bool twice = shared_.contains(id);
            if (!rel.name || (twice && done.contains(id))) continue;
            auto got = digest_alone({abs_path(run_.root, rel.text()), files_[k]}, stop);
            if (!got) continue;
            if (twice) done.insert(id);
            keep(k, *got);
          }
        } catch (...) {
          // Unreadable as far as the run is concerned: no digests.
        }
      });
      loop.help();
      loop.join();
    }
    // Digests that one identity alone holds in a class read alone are dropped, as digest_class does.
    std::unordered_map<std::uint32_t, std::size_t> count;
    for (std::size_t i = 0; i < classes_.size(); ++i) {
      if (!alone[i]) continue;
      count.clear();
      for (std::size_t k : classes_[i])
        if (digest_of_[k]) ++count[digest_of_[k]];
      for (std::size_t k : classes_[i])
        if (digest_of_[k] && count[digest_of_[k]] < 2) digest_of_[k] = 0;
    }
    std::vector<std::vector<std::size_t>>().swap(classes_);
    return {};
  }

  // On any thread: a file's digest and bytes read, its digest kept once among the bucket's distinct ones.
  void keep(std::size_t k, const ClassDigest& d) {
    std::lock_guard lock(mutex_);
    bytes_read_[k] = d.bytes_read;
    if (!d.sha256) return;
    auto [it, fresh] = index_.try_emplace(*d.sha256, static_cast<std::uint32_t>(distinct_.size() + 1));
    if (fresh) distinct_.push_back(*d.sha256);
    digest_of_[k] = it->second;
  }

  // Candidate order, as a part's hash loop: the digests stored, a report per file.
  Status settle() {
    // The index of distinct digests served the reads only.
    std::map<Digest, std::uint32_t>().swap(index_);
    FileNames names(run_.root, std::move(shared_));
    std::vector<std::size_t> stored;
    for (std::size_t s = 0; s < slices(); ++s) {
      auto sl = slice(s);
      if (!sl) return fail(sl.error());
      const CandidatePaths& paths = *(*sl)->paths;
      for (std::size_t j = 0; j < paths.rels.size(); ++j) {
        const std::size_t k = s * part() + j;
        if (run_.cancel.is_cancelled()) {
          if (auto r = run_.digests.flush(); !r) return r;
          run_.cancelled = true;
          report_progress(run_.on_progress, run_.tally, "cancelled");
          return {};
        }
        if (auto e = paths.errors.find(j); e != paths.errors.end()) return fail(e->second);
        run_.tally.bytes_done = add_sat(run_.tally.bytes_done, bytes_read_[k]);
        bool kept = false;
        if (class_of_[k] >= 0) {
          const Digest* sha = digest_of_[k] ? &distinct_[digest_of_[k] - 1] : nullptr;
          auto r = settle_file((*sl)->c.ids[j], paths.rels[j], files_[k], sha, names, run_.digests);
          if (!r) return fail(r.error());
          kept = *r;
        }
        if (kept) stored.push_back(k);
        ++run_.tally.files_done;
        report_progress(run_.on_progress, run_.tally, paths.rels[j].text(kept ? "hashed " : "skip "));
      }
    }
    if (auto r = run_.digests.flush(); !r) return r;
    // One size: the groups are the digests held by two stored files or more, in digest order.
    std::sort(stored.begin(), stored.end(), [&](std::size_t a, std::size_t b) {
      return distinct_[digest_of_[a] - 1] < distinct_[digest_of_[b] - 1];
    });
    for (std::size_t i = 0; i < stored.size();) {
      std::size_t j = i + 1;
      while (j < stored.size() && digest_of_[stored[j]] == digest_of_[stored[i]]) ++j;
      if (j - i >= 2)
        run_.groups.push_back({size_, static_cast<std::int64_t>(j - i), distinct_[digest_of_[stored[i]] - 1]});
      i = j;
    }
    return {};
  }

  RunShared& run_;
  std::int64_t size_;
  std::size_t bucket_, begin_, n_;
  std::vector<std::vector<std::size_t>> classes_;  // positions in the bucket, until read
  std::vector<std::int32_t> class_of_;
  std::vector<OnDisk> files_;
  std::unordered_set<FileId, FileIdHash> shared_;  // identities of two candidates or more
  std::vector<std::uint32_t> digest_of_;           // 1 + its index in distinct_, 0 for none
  std::vector<std::uint64_t> bytes_read_;
  std::vector<Digest> distinct_;
  std::map<Digest, std::uint32_t> index_;
  std::mutex mutex_;
};

}  // namespace

unsigned default_hash_workers() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::int64_t min_size_bound(std::uint64_t min_size) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return min_size > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(min_size);
}

Result<std::uint64_t> hash_volume(Db& db, std::int64_t volume_id, std::string_view root, std::uint64_t min_size,
                                  const CancelFlag& cancel, const ProgressCallback& on_progress,
                                  const HashRunOptions& options) {
  db::LogTruncatedAtEnd truncated(db, "duplicate run");  // first made: the last to go, after the digest index
  // The digest index (file_hashes.hex) takes its keys in random order, and a run deletes and rewrites
  // a whole volume's digests; a page cache that holds the index spares a read and a write per digest.
  db::ScopedPragma cache(db, "cache_size", -16384);
  // No memory mapping of the file here, unlike query connections: every page read through a mapping
  // stays resident while it lasts, and a run reads the whole node table (on a million nodes, a
  // hundred megabytes on top of the run's own data, for a saving of a few milliseconds of reads).
  // A run that fits the budget of one part goes as one, its rows read in the plan's own pass.
  auto planned = plan_size_candidates(db, volume_id, min_size_bound(min_size), options.whole_run_files);
  if (!planned) return fail(planned.error());
  CandidatePlan& plan = *planned;
  HashRunOptions opts = options;
  if (plan.ids.size() <= options.whole_run_files) opts.part_files = std::max<std::size_t>(plan.ids.size(), 1);
  Tally tally;
  tally.files_total = plan.ids.size();
  for (const auto& b : plan.buckets) {
    const std::uint64_t size = b.size > 0 ? static_cast<std::uint64_t>(b.size) : 0;
    tally.bytes_total = add_sat(tally.bytes_total, mul_sat(size, b.count()));
  }

  // The run goes a part at a time, each part whole buckets, so what it holds per candidate (rows,
  // paths, samples, digests: some 250 bytes) is bounded by a part rather than the volume: on millions
  // of candidates the whole run held over a gigabyte at once. A file's group lies within its bucket, so each part's
  // groups are final when the part ends. Only the plan (the ids), the directory rows and the groups
  // found live for the whole run.
  RelPathResolver resolver(db, volume_id);
  DigestIndexDeferred deferred(db);  // outlives the writer: built once the last digests are committed
  DigestWriter digests(db);
  std::vector<FoundGroup> groups;
  RunShared run{db, volume_id, root, plan, opts, cancel, on_progress, tally, resolver, deferred, digests, groups};
  bool& reset = run.reset;
  bool& reported = run.reported;
  // A part's rows, paths, samples and class reads. The next part is made ready while this part's files
  // are read: its rows and paths read, its files sampled and its classes handed to workers that start as
  // this part's run out of classes, so that no worker waits for the end of a part.
  struct Part {
    explicit Part(RelPathResolver& r) : paths(r) {}
    std::size_t e = 0;  // one past its last bucket
    Candidates c;
    CandidatePaths paths;
    std::optional<Sampled> sampled;
    std::unique_ptr<HashLoop> loop;  // last: its workers read the members above
  };
  ReaderSlots slots(std::max(opts.workers, 1u));
  auto large = [&](std::size_t b) { return plan.buckets[b].count() > opts.part_files; };
  auto prepare = [&](std::size_t b) -> Result<std::unique_ptr<Part>> {
    auto part = std::make_unique<Part>(resolver);
    std::size_t e = b, n = 0;
    do {
      n += plan.buckets[e++].count();
    } while (e < plan.buckets.size() && n + plan.buckets[e].count() <= opts.part_files);
    part->e = e;
    Candidates& c = part->c;
    c.files_total = tally.files_total;
    c.bytes_total = tally.bytes_total;
    if (auto r = read_part(db, volume_id, plan, b, e, c); !r) return fail(r.error());
    part->paths.resolve(c.rows);
    std::vector<CandidateRow>().swap(c.rows);
    const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(opts.workers, c.ids.size()));
    auto sampled = sample_and_reset(db, volume_id, root, c, part->paths, workers, cancel, !reset);
    if (!sampled) return fail(sampled.error());
    reset = true;
    if (auto r = deferred.drop(); !r) return fail(r.error());
    // The buckets made the classes and are not read again.
    std::vector<SizeBucket>().swap(c.buckets);
    part->sampled.emplace(std::move(*sampled));
    part->loop =
        std::make_unique<HashLoop>(root, c, part->paths, *part->sampled, workers, cancel, on_progress, tally, &slots);
    return part;
  };
  std::unique_ptr<Part> next;
  for (std::size_t b = 0; b < plan.buckets.size();) {
    if (large(b)) {
      if (auto r = LargeBucket(run, b).run(); !r) return fail(r.error());
      if (run.cancelled) return tally.files_done;
      ++b;
      ::malloc_trim(0);
      continue;
    }
    std::unique_ptr<Part> part = std::move(next);
    if (!part) {
      auto made = prepare(b);
      if (!made) return fail(made.error());
      part = std::move(*made);
    }
    if (!reported) {
      report_progress(on_progress, tally, "hashing");
      reported = true;
    }
    auto read_ahead = [&]() -> Status {
      if (part->e == plan.buckets.size() || large(part->e) || cancel.is_cancelled()) return {};
      auto made = prepare(part->e);
      if (!made) return fail(made.error());
      next = std::move(*made);
      next->loop->start();
      return {};
    };
    if (auto r = part->loop->run(digests, groups, read_ahead); !r) return fail(r.error());
    if (part->loop->cancelled()) return tally.files_done;
    b = part->e;
    part.reset();
    // What the part freed goes back to the system before the next one: holes left between the run's
    // longer-lived blocks stayed resident otherwise.
    ::malloc_trim(0);
  }
  if (!reset)
    if (auto r = reset_volume(db, volume_id); !r) return fail(r.error());
  if (!reported) report_progress(on_progress, tally, "hashing");
  if (auto r = digests.flush(); !r) return fail(r.error());
  if (auto r = deferred.restore(); !r) return fail(r.error());
  if (auto r = store_groups(db, volume_id, groups); !r) return fail(r.error());
  report_progress(on_progress, tally, "done");
  return tally.files_done;
}

}  // namespace core::hash
