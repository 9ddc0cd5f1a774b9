#include "core/db/aggregates.hpp"

#include <fmt/format.h>

#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>

#include "core/db/nodes.hpp"

namespace core {

namespace db {

// The index is named so the plan cannot drift to a scan of the whole volume when statistics change.
// It is the sibling index, which holds the parent as ifnull(parent_id, -1) (ids are positive), because
// that one stays in place while a scan rebuilds the others.
// A folder longer than the limit keeps its largest entries (by the size the row shows), so nothing
// that matters for its space is cut; they are then listed folders first, by name.
#define VARNHOLME_CHILD_COLUMNS \
  "SELECT id, name, is_dir, size_logical, total_size, file_count, elsewhere FROM ("                       \
  "SELECT n.id, n.name, n.is_dir, n.size_logical, a.total_size, a.file_count, "                           \
  VARNHOLME_COUNTED_ELSEWHERE("n.") " AS elsewhere "                                                      \
  "FROM nodes n INDEXED BY idx_nodes_sibling_name LEFT JOIN dir_aggregates a ON a.node_id = n.id "
#define VARNHOLME_CHILD_ORDER                                                                      \
  " ORDER BY CASE WHEN n.is_dir = 1 THEN COALESCE(a.total_size, 0) ELSE n.size_logical END DESC, " \
  "n.name COLLATE NOCASE, n.id LIMIT ?3) ORDER BY is_dir DESC, name COLLATE NOCASE, id"

const std::string_view children_of_root_sql =
    VARNHOLME_CHILD_COLUMNS "WHERE n.volume_id = ?1 AND ifnull(n.parent_id, -1) = -1" VARNHOLME_CHILD_ORDER;
const std::string_view children_of_parent_sql =
    VARNHOLME_CHILD_COLUMNS "WHERE n.volume_id = ?1 AND ifnull(n.parent_id, -1) = ?2" VARNHOLME_CHILD_ORDER;

#undef VARNHOLME_CHILD_COLUMNS
#undef VARNHOLME_CHILD_ORDER

// The whole folder, whatever the listing keeps: its entries, and the bytes its totals count (a
// further name of a hard-linked file adds none). ?2 is the parent, -1 for the top level.
const std::string_view folder_entries_sql =
    "SELECT COUNT(*) FROM nodes INDEXED BY idx_nodes_sibling_name WHERE volume_id = ?1 AND ifnull(parent_id, -1) = ?2";
const std::string_view top_level_bytes_sql =
    "SELECT COALESCE(SUM(CASE WHEN n.is_dir = 1 THEN COALESCE(a.total_size, 0) ELSE " VARNHOLME_COUNTED_SIZE("n.") " END), 0) "
    "FROM nodes n INDEXED BY idx_nodes_sibling_name LEFT JOIN dir_aggregates a ON a.node_id = n.id "
    "WHERE n.volume_id = ?1 AND ifnull(n.parent_id, -1) = -1";

// The search in one statement: what search_nodes answers, row for row. The engine answers from the
// steps below instead; tests hold the two side by side.
const std::string_view search_sql =
    "SELECT n.id, n.name, n.is_dir, n.size_logical, a.total_size, a.file_count, n.parent_id, "
    VARNHOLME_COUNTED_ELSEWHERE("n.") " "
    "FROM nodes n LEFT JOIN dir_aggregates a ON a.node_id = n.id "
    "WHERE n.volume_id = ?1 AND n.name LIKE ?2 ESCAPE '\\' "
    "AND (?3 IS NULL OR n.size_logical >= ?3 OR (n.is_dir = 1 AND COALESCE(a.total_size, 0) >= ?3)) "
    "ORDER BY n.size_logical DESC, n.name COLLATE NOCASE, n.id LIMIT ?4";

// The ids of the matching names, read from the sibling index alone, which holds the name: no table row
// is touched.
const std::string_view search_names_sql =
    "SELECT n.id FROM nodes n INDEXED BY idx_nodes_sibling_name "
    "WHERE n.volume_id = ?1 AND n.name LIKE ?2 ESCAPE '\\'";

// Every name of the volume with its node, from the sibling index alone.
const std::string_view search_all_names_sql =
    "SELECT n.id, n.name FROM nodes n INDEXED BY idx_nodes_sibling_name WHERE n.volume_id = ?1";

// Every node of the volume by size, largest first, from the size index alone.
const std::string_view search_by_size_sql =
    "SELECT id, size_logical FROM nodes INDEXED BY idx_nodes_volume_size "
    "WHERE volume_id = ?1 ORDER BY size_logical DESC";

// The directories that a minimum size admits by their total.
const std::string_view search_dirs_at_least_sql =
    "SELECT n.id FROM nodes n INDEXED BY idx_nodes_volume_depth LEFT JOIN dir_aggregates a ON a.node_id = n.id "
    "WHERE n.volume_id = ?1 AND n.is_dir = 1 AND COALESCE(a.total_size, 0) >= ?2";

// One found node.
const std::string_view search_row_sql =
    "SELECT n.id, n.name, n.is_dir, n.size_logical, a.total_size, a.file_count, n.parent_id, "
    VARNHOLME_COUNTED_ELSEWHERE("n.") " "
    "FROM nodes n LEFT JOIN dir_aggregates a ON a.node_id = n.id WHERE n.id = ?1 AND n.volume_id = ?2";

// Every node of the volume, in the order of its parent index, which keeps the table reads close to
// one another: siblings were stored together. A further name of a hard-linked file reads as size 0.
const std::string_view volume_nodes_sql =
    "SELECT id, parent_id, is_dir, " VARNHOLME_COUNTED_SIZE("") ", depth FROM nodes INDEXED BY idx_nodes_volume_parent "
    "WHERE volume_id = ?1";

std::string contains_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace db

namespace {

// Columns 0..5 of the listing and search statements: id, name, is_dir, size_logical, total_size,
// file_count; and whether the bytes are counted under another name, in column `elsewhere`.
Result<ChildRow> read_child(const db::Stmt& st, int elsewhere) {
  ChildRow row;
  auto id = st.get_i64(0);
  if (!id) return fail(id.error());
  row.id = *id;
  auto name = st.get_text(1);
  if (!name) return fail(name.error());
  row.name = std::move(*name);
  auto is_dir = st.get_i64(2);
  if (!is_dir) return fail(is_dir.error());
  row.is_dir = *is_dir != 0;
  auto size = st.get_i64(3);
  if (!size) return fail(size.error());
  auto total = st.get_opt_i64(4);
  if (!total) return fail(total.error());
  auto files = st.get_opt_i64(5);
  if (!files) return fail(files.error());
  auto shared = st.get_opt_i64(elsewhere);
  if (!shared) return fail(shared.error());
  row.counted_elsewhere = shared->value_or(0) != 0;
  if (row.is_dir) {
    row.size = total->value_or(0);
    row.file_count = *files;
  } else {
    row.size = *size;
  }
  return row;
}

}  // namespace

Result<std::vector<ChildRow>> Db::get_children(std::int64_t volume_id, std::optional<std::int64_t> parent_id) {
  std::string prefix;
  if (parent_id) {
    auto p = db::load_rel_path(*this, volume_id, *parent_id);
    if (!p) return fail(p.error());
    prefix = std::move(*p);
    prefix += '/';
  }
  auto st = cached(parent_id ? db::children_of_parent_sql : db::children_of_root_sql);
  if (!st) return fail(st.error());
  st->bind(1, volume_id).bind(3, static_cast<std::int64_t>(children_limit));
  if (parent_id) st->bind(2, *parent_id);
  std::vector<ChildRow> out;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) return out;
    auto row = read_child(*st, 6);
    if (!row) return fail(row.error());
    row->path = prefix + row->name;
    out.push_back(std::move(*row));
  }
}

Result<FolderListing> Db::list_folder(std::int64_t volume_id, std::optional<std::int64_t> parent_id) {
  // One read transaction: the rows and the totals come from the same state of the index.
  auto tx = db::Transaction::begin(*this);
  if (!tx) return fail(tx.error());
  FolderListing out;
  auto rows = get_children(volume_id, parent_id);
  if (!rows) return fail(rows.error());
  out.rows = std::move(*rows);

  auto one_number = [&](std::string_view sql, auto bind) -> Result<std::optional<std::int64_t>> {
    auto st = cached(sql);
    if (!st) return fail(st.error());
    bind(*st);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::int64_t>{};
    return st->get_opt_i64(0);
  };
  auto entries =
      one_number(db::folder_entries_sql, [&](db::Stmt& st) { st.bind(1, volume_id).bind(2, parent_id.value_or(-1)); });
  if (!entries) return fail(entries.error());
  out.entries = entries->value_or(0);
  auto bytes = parent_id ? one_number("SELECT total_size FROM dir_aggregates WHERE node_id = ?1",
                                      [&](db::Stmt& st) { st.bind(1, *parent_id); })
                         : one_number(db::top_level_bytes_sql, [&](db::Stmt& st) { st.bind(1, volume_id); });
  if (!bytes) return fail(bytes.error());
  out.size = *bytes;
  if (auto s = tx->commit(); !s) return fail(s.error());
  return out;
}

namespace db {

// The names of one volume as they stood at one state of the file, with ASCII letters folded to lower
// case, so that a search of an ASCII text is a scan of one block of memory instead of a pass over the
// index in SQLite (millions of names a search). About 20 bytes a name: the name and its NUL, and the
// node's id in 32 bits; where a name begins is found again by counting NULs, not kept.
// A block of trivially copyable items grown by realloc: a block of many megabytes lives in a mapping of
// its own, which realloc moves and extends in place of copying, so growing it as a scan adds names
// never holds the old and the new block at once (a vector or string did, three times the names at
// the moment of a doubling).
template <class T>
class GrowBlock {
 public:
  GrowBlock() = default;
  GrowBlock(const GrowBlock&) = delete;
  GrowBlock& operator=(const GrowBlock&) = delete;
  ~GrowBlock() { std::free(data_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  const T& operator[](std::size_t i) const { return data_[i]; }

  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    void* grown = std::realloc(data_, n * sizeof(T));
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = n;
  }
  void append(const T* items, std::size_t n) {
    if (size_ + n > capacity_) reserve(std::max(size_ + n, capacity_ + capacity_ / 2 + 1024));
    if (n) std::memcpy(data_ + size_, items, n * sizeof(T));
    size_ += n;
  }
  void push_back(T item) { append(&item, 1); }
  // Gives back room left over when it is much: a little spare costs less than the move.
  void trim() {
    if (capacity_ > size_ + size_ / 4 && size_ > 0) {
      void* shrunk = std::realloc(data_, size_ * sizeof(T));
      if (shrunk) {
        data_ = static_cast<T*>(shrunk);
        capacity_ = size_;
      }
    }
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

struct NameCache {
  std::int64_t volume_id = 0;
  std::int64_t data_version = 0;  // commits of other connections
  std::int64_t own_changes = 0;   // rows changed through this one
  std::int64_t top_id = 0;        // the largest node id of the file when the names were read
  GrowBlock<std::uint32_t> ids;   // the node of each name, in block order
  GrowBlock<char> folded;         // the names, each followed by a NUL
};

}  // namespace db

namespace {

// A text whose every byte is ASCII and not NUL: its matches are those of the folded names. Any other
// byte goes through LIKE itself, which compares it as part of a character.
bool plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; });
}

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The part of a name a search sees: up to its first NUL. SQLite keeps NULs inside a TEXT value (a
// damaged or hand-made index may hold one) but LIKE ends the text there; in the block a NUL ends a
// name, so bytes after one would count as names of their own and shift every later name's id.
std::string_view held_part(const char* text, std::size_t size) {
  if (text == nullptr) return {};
  const void* nul = std::memchr(text, '\0', size);
  return {text, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : size};
}

Result<std::int64_t> top_node_id(Db& db) { return db.query_i64("SELECT coalesce(max(id), 0) FROM nodes"); }

// Appends the names the statement yields (id, name) to the block; false when the block would outgrow
// what 32 bits address, or an id does not fit them: the search then goes through LIKE.
Result<bool> append_names(db::NameCache& out, db::Stmt& st) {
  const std::size_t from = out.folded.size();
  for (;;) {
    auto more = st.step();
    if (!more) return fail(more.error());
    if (!*more) break;
    const std::int64_t id = st.col_i64(0);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), 1));
    const auto size = held_part(text, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), 1))).size();
    if (id < 0 || id > std::numeric_limits<std::uint32_t>::max() ||
        out.folded.size() + size + 1 > std::numeric_limits<std::uint32_t>::max())
      return false;
    out.ids.push_back(static_cast<std::uint32_t>(id));
    out.folded.append(text, size);
    out.folded.push_back('\0');
  }
  st.reset();
  // Folded in one pass over what was added: a byte at a time while reading cost as much as the read.
  char* added = out.folded.data() + from;
  std::transform(added, out.folded.data() + out.folded.size(), added, fold_ascii);
  return true;
}

Result<std::unique_ptr<db::NameCache>> load_names(Db& db, std::int64_t volume_id) {
  auto out = std::make_unique<db::NameCache>();
  out->volume_id = volume_id;
  auto top_id = top_node_id(db);
  if (!top_id) return fail(top_id.error());
  out->top_id = *top_id;
  // Room for every node at once: growing by doubling copied and faulted in the blocks again and again,
  // a third of the time of the read, and held up to twice the room. Ids are row ids, so the largest is
  // one look into the table; the room is bounded by what the file can hold, and only a hint.
  auto file_bytes = db.query_i64("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
  if (file_bytes && *top_id > 0) {
    constexpr std::int64_t least_bytes_per_node = 32;
    constexpr std::int64_t bytes_per_name = 20;
    const auto nodes = static_cast<std::size_t>(std::min(*top_id, *file_bytes / least_bytes_per_node));
    out->ids.reserve(nodes);
    out->folded.reserve(nodes * bytes_per_name);
  }
  auto st = db.cached(db::search_all_names_sql);
  if (!st) return fail(st.error());
  st->bind(1, volume_id);
  auto fits = append_names(*out, *st);
  if (!fits) return fail(fits.error());
  if (!*fits) return std::unique_ptr<db::NameCache>();
  out->ids.trim();
  out->folded.trim();
  return out;
}

// Brings the names up to the file's state after commits of other connections. Nodes are only ever
// added (with ids above every id the file held before) and removed, and a node's name is never changed
// in place: so the names of the nodes added since are read by id, and names of removed nodes stay in
// the block until it is read again (the search reads every hit's row, which is then missing, and tests
// the name it finds). Reading a whole volume again for each commit made every search during a scan or
// a duplicate run seconds long on millions of nodes. False when the block should be read whole again.
Result<bool> catch_up_names(Db& db, db::NameCache& names) {
  auto top_id = top_node_id(db);
  if (!top_id) return fail(top_id.error());
  if (*top_id <= names.top_id) return true;
  // Every node the block names is gone (the volume was read anew into the same file): the block is
  // read again rather than grown, leaving the old names behind.
  auto first = db.prepare("SELECT id FROM nodes WHERE volume_id = ?1 ORDER BY id LIMIT 1");
  if (!first) return fail(first.error());
  first->bind(1, names.volume_id);
  auto row = first->step();
  if (!row) return fail(row.error());
  if (*row && first->col_i64(0) > names.top_id) return false;
  auto st = db.prepare("SELECT id, name FROM nodes WHERE id > ?1 AND volume_id = ?2");
  if (!st) return fail(st.error());
  st->bind(1, names.top_id).bind(2, names.volume_id);
  auto fits = append_names(names, *st);
  if (!fits) return fail(fits.error());
  if (!*fits) return false;
  names.top_id = *top_id;
  return true;
}

// How many NULs lie in [from, to), eight bytes at a time: a byte is zero exactly when its top bit is
// set in ~(((x & 0x7f..) + 0x7f..) | x | 0x7f..). Those bits are summed by one multiplication: the
// build targets every x86-64, so a population count is a library call, a third of a search's time
// when nearly every name matches.
std::size_t count_nuls(const char* from, const char* to) {
  constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  std::size_t n = 0;
  for (; to - from >= 8; from += 8) {
    std::uint64_t x;
    std::memcpy(&x, from, 8);
    const std::uint64_t zero_bytes = (~(((x & low7) + low7) | x | low7)) >> 7;  // 1 in each zero byte
    n += static_cast<std::size_t>((zero_bytes * ones) >> 56);
  }
  for (; from < to; ++from) n += *from == '\0';
  return n;
}

// The ids of the names that hold `needle` (plain ASCII, folded), from the folded names.
std::vector<std::int64_t> match_names(const db::NameCache& names, std::string_view needle) {
  std::vector<std::int64_t> out;
  const char* begin = names.folded.data();
  const char* end = begin + names.folded.size();
  const char* from = begin;  // the start of name k
  std::size_t k = 0;
  while (from < end) {
    const void* found = ::memmem(from, static_cast<std::size_t>(end - from), needle.data(), needle.size());
    if (!found) break;
    const char* at = static_cast<const char*>(found);
    // The name holding the match: the NULs passed since name k count the names between. A match never
    // spans two names: the NUL between them stops it.
    k += count_nuls(from, at);
    if (k >= names.ids.size()) break;  // the block holds one NUL per id; never read past the ids
    out.push_back(names.ids[k]);
    const void* nul = std::memchr(at, '\0', static_cast<std::size_t>(end - at));
    from = nul ? static_cast<const char*>(nul) + 1 : end;
    ++k;
  }
  return out;
}

// Whether `name` holds the folded needle, as the block's test would find it.
bool name_holds(std::string_view name, std::string_view needle) {
  std::string folded(held_part(name.data(), name.size()));
  std::transform(folded.begin(), folded.end(), folded.begin(), fold_ascii);
  return folded.find(needle) != std::string::npos;
}

// SQLite's NOCASE: bytes compared with ASCII letters folded, then the shorter first.
int compare_nocase(std::string_view a, std::string_view b) {
  auto fold = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? u + 32 : static_cast<unsigned>(u);
  };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned x = fold(a[i]), y = fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// Ids met in a walk, looked up often: a bit per id when the ids are dense enough, else a sorted list.
class IdSet {
 public:
  explicit IdSet(std::vector<std::int64_t> ids) {
    std::int64_t top = 0;
    for (auto id : ids) top = std::max(top, id);
    if (top < (std::int64_t{1} << 28) && std::all_of(ids.begin(), ids.end(), [](auto id) { return id >= 0; })) {
      bits_.assign(static_cast<std::size_t>(top) + 1, false);
      for (auto id : ids) bits_[static_cast<std::size_t>(id)] = true;
    } else {
      sorted_ = std::move(ids);
      std::sort(sorted_.begin(), sorted_.end());
    }
  }
  bool contains(std::int64_t id) const {
    if (bits_.empty()) return std::binary_search(sorted_.begin(), sorted_.end(), id);
    return id >= 0 && static_cast<std::size_t>(id) < bits_.size() && bits_[static_cast<std::size_t>(id)];
  }

 private:
  std::vector<bool> bits_;
  std::vector<std::int64_t> sorted_;
};

Result<std::vector<std::int64_t>> column_of_ids(db::Stmt& st) {
  std::vector<std::int64_t> out;
  for (;;) {
    auto more = st.step();
    if (!more) return fail(more.error());
    if (!*more) return out;
    auto id = st.get_i64(0);
    if (!id) return fail(id.error());
    out.push_back(*id);
  }
}

}  // namespace

// The single statement (search_sql) tests every name of the volume and then reads the table row of
// every match and sorts them all: seconds for a query of one common letter over a million nodes.
// Here the names are tested on the sibling index alone; when few match, only those rows are read;
// when many do, the size index is walked from the largest down until the limit is reached, and only
// the rows kept are read. Same rows, same order.
Result<std::vector<ChildRow>> Db::search_nodes(std::int64_t volume_id, std::string_view query,
                                               std::optional<std::int64_t> min_size, std::uint64_t limit) {
  if (limit == 0) return std::vector<ChildRow>{};
  if (query.empty()) return fail(Error::invalid_argument("search query must be non-empty"));
  const std::size_t want = static_cast<std::size_t>(std::min(limit, search_limit_max));

  // One snapshot for every step, so a scan committing in between cannot mix two states.
  std::optional<db::Transaction> tx;
  if (sqlite3_get_autocommit(conn_)) {
    auto t = db::Transaction::begin(*this);
    if (!t) return fail(t.error());
    tx.emplace(std::move(*t));
  }

  Result<std::vector<std::int64_t>> matched = std::vector<std::int64_t>{};
  const bool ascii = plain_ascii(query);
  std::string needle(query);
  std::transform(needle.begin(), needle.end(), needle.begin(), fold_ascii);
  bool read_now = false;  // the block was read whole in this snapshot
  if (ascii) {
    // The folded names are kept while the volume is the same and this connection changed nothing, and
    // brought up to date after other connections' commits.
    auto version = query_i64("PRAGMA data_version");
    if (!version) return fail(version.error());
    const std::int64_t own = sqlite3_total_changes64(conn_);
    bool kept = names_ && names_->volume_id == volume_id && names_->own_changes == own;
    if (kept && names_->data_version != *version) {
      auto caught = catch_up_names(*this, *names_);
      if (!caught) return fail(caught.error());
      kept = *caught;
      if (kept) names_->data_version = *version;
    }
    if (!kept) {
      names_.reset();
      read_now = true;
      auto loaded = load_names(*this, volume_id);
      if (!loaded) return fail(loaded.error());
      if (*loaded) {
        (*loaded)->data_version = *version;
        (*loaded)->own_changes = own;
        names_ = std::move(*loaded);
      }
    }
  }
  // The block may name nodes that are gone or were renamed since: each hit's row says.
  const bool from_block = ascii && names_;
  if (from_block) {
    matched = match_names(*names_, needle);
  } else {
    auto names = cached(db::search_names_sql);
    if (!names) return fail(names.error());
    names->bind(1, volume_id).bind(2, db::contains_pattern(query));
    matched = column_of_ids(*names);
    names->reset();
    if (!matched) return fail(matched.error());
  }

  // Up to this many matches are read whole; beyond it the walk by size is cheaper. The walk steps
  // through every node larger than the last hit it keeps, so its length grows with the volume while a
  // match's read does not: on 5,000,000 nodes, 11,594 matches of mostly small files were a walk over
  // a million larger nodes, three times as long as reading them.
  const std::size_t read_whole_up_to = std::max<std::size_t>(2000, from_block ? names_->ids.size() / 256 : 0);
  std::vector<std::int64_t> picked;
  const bool matched_many = matched->size() > read_whole_up_to;
  if (!matched_many) {
    picked = std::move(*matched);
  } else {
    std::optional<IdSet> big_dirs;
    if (min_size) {
      auto dirs = cached(db::search_dirs_at_least_sql);
      if (!dirs) return fail(dirs.error());
      dirs->bind(1, volume_id).bind(2, *min_size);
      auto ids = column_of_ids(*dirs);
      dirs->reset();
      if (!ids) return fail(ids.error());
      big_dirs.emplace(std::move(*ids));
    }
    const IdSet hit(std::move(*matched));
    auto walk = cached(db::search_by_size_sql);
    if (!walk) return fail(walk.error());
    walk->bind(1, volume_id);
    // Sizes come largest first: once `want` rows are kept, the walk goes on only through the rows of the
    // last one's size, whose order among themselves is by name.
    std::optional<std::int64_t> last_size;
    for (;;) {
      auto more = walk->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      const std::int64_t size = walk->col_i64(1);
      if (last_size && size < *last_size) break;
      const std::int64_t id = walk->col_i64(0);
      if (!hit.contains(id)) continue;
      if (min_size && size < *min_size && !big_dirs->contains(id)) continue;
      picked.push_back(id);
      if (picked.size() == want) last_size = size;
    }
    walk->reset();
  }

  struct Hit {
    ChildRow row;
    std::int64_t stored_size;
    std::optional<std::int64_t> parent_id;
  };
  std::vector<Hit> hits;
  hits.reserve(picked.size());
  auto row_of = cached(db::search_row_sql);
  if (!row_of) return fail(row_of.error());
  bool dropped = false;
  for (std::int64_t id : picked) {
    row_of->reset();
    row_of->bind(1, id).bind(2, volume_id);
    auto found = row_of->step();
    if (!found) return fail(found.error());
    auto row = *found ? read_child(*row_of, 7) : Result<ChildRow>(ChildRow{});
    if (!row) return fail(row.error());
    if (!*found || (from_block && !name_holds(row->name, needle))) {
      dropped = true;
      continue;
    }
    auto stored = row_of->get_i64(3);
    if (!stored) return fail(stored.error());
    auto parent = row_of->get_opt_i64(6);
    if (!parent) return fail(parent.error());
    // The minimum size as the statement tests it: the stored size, or a directory's total.
    if (min_size && *stored < *min_size && !(row->is_dir && row->size >= *min_size)) continue;
    hits.push_back({std::move(*row), *stored, *parent});
  }
  row_of->reset();
  // A walk by size stops at the limit counting every hit: one that is gone leaves it short. The names
  // are read again, in this same snapshot, and the search made from them.
  if (dropped && from_block && !read_now && matched_many) {
    names_.reset();
    return search_nodes(volume_id, query, min_size, limit);
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.stored_size != b.stored_size) return a.stored_size > b.stored_size;
    const int by_name = compare_nocase(a.row.name, b.row.name);
    return by_name != 0 ? by_name < 0 : a.row.id < b.row.id;
  });
  if (hits.size() > want) hits.resize(want);

  // Hits that share a parent walk it once.
  std::unordered_map<std::int64_t, std::string> parent_paths;
  std::vector<ChildRow> out;
  out.reserve(hits.size());
  for (auto& h : hits) {
    if (h.parent_id) {
      auto it = parent_paths.find(*h.parent_id);
      if (it == parent_paths.end()) {
        auto p = db::load_rel_path(*this, volume_id, *h.parent_id);
        if (!p) return fail(p.error());
        it = parent_paths.emplace(*h.parent_id, std::move(*p)).first;
      }
      h.row.path = it->second + "/" + h.row.name;
    } else {
      h.row.path = h.row.name;
    }
    out.push_back(std::move(h.row));
  }
  if (tx)
    if (auto c = tx->commit(); !c) return fail(c.error());
  return out;
}

namespace {

bool add_to(std::int64_t& into, std::int64_t v) { return !__builtin_add_overflow(into, v, &into); }

}  // namespace

namespace db {

bool RollUp::add(std::int64_t id, std::optional<std::int64_t> parent_id, std::int64_t is_dir, std::int64_t size,
                 std::int64_t depth) {
  if (is_dir == 1) {
    dir_at_.emplace(id, dirs_.size());
    dirs_.push_back({id, parent_id, depth});
  } else if (is_dir == 0 && parent_id) {
    Direct& d = direct_[*parent_id];
    if (!add_to(d.total, size) || !add_to(d.files, 1)) return false;
  }
  return true;
}

std::optional<std::vector<DirTotals>> RollUp::finish() {
  for (const auto& [parent, d] : direct_) {
    auto it = dir_at_.find(parent);
    if (it == dir_at_.end()) continue;  // a parent that is no directory of this volume has no row
    dirs_[it->second].total = d.total;
    dirs_[it->second].files = d.files;
  }

  // Deepest level first; a level's sums are taken before any of them is added, as one UPDATE would.
  std::vector<std::size_t> order(dirs_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return dirs_[a].depth > dirs_[b].depth; });
  struct Fold {
    std::size_t parent;
    std::int64_t total, files, dirs;
  };
  std::vector<Fold> level;
  for (std::size_t i = 0; i < order.size();) {
    const std::int64_t depth = dirs_[order[i]].depth;
    std::size_t j = i;
    level.clear();
    for (; j < order.size() && dirs_[order[j]].depth == depth; ++j) {
      const DirTotals& child = dirs_[order[j]];
      if (depth < 1 || !child.parent_id) continue;
      auto it = dir_at_.find(*child.parent_id);
      if (it == dir_at_.end()) continue;
      std::int64_t subdirs = child.dirs;
      if (!add_to(subdirs, 1)) return std::nullopt;
      level.push_back({it->second, child.total, child.files, subdirs});
    }
    for (const Fold& f : level) {
      DirTotals& p = dirs_[f.parent];
      if (!add_to(p.total, f.total) || !add_to(p.files, f.files) || !add_to(p.dirs, f.dirs)) return std::nullopt;
    }
    i = j;
  }
  std::sort(dirs_.begin(), dirs_.end(), [](const DirTotals& a, const DirTotals& b) { return a.id < b.id; });
  dir_at_.clear();
  direct_.clear();
  return std::move(dirs_);
}

}  // namespace db

namespace {

// Reads every node of the volume once into the roll-up.
Result<std::vector<db::DirTotals>> load_roll_up(Db& db, std::int64_t volume_id) {
  auto overflow = [] { return Error::sqlite("integer overflow"); };
  db::RollUp roll_up;
  auto st = db.cached(db::volume_nodes_sql);
  if (!st) return fail(st.error());
  st->bind(1, volume_id);
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto id = st->get_i64(0);
    auto parent = st->get_opt_i64(1);
    auto is_dir = st->get_i64(2);
    auto size = st->get_i64(3);
    auto depth = st->get_i64(4);
    for (const auto* bad : {&id, &is_dir, &size, &depth})
      if (!*bad) return fail(bad->error());
    if (!parent) return fail(parent.error());
    if (!roll_up.add(*id, *parent, *is_dir, *size, *depth)) return fail(overflow());
  }
  auto dirs = roll_up.finish();
  if (!dirs) return fail(overflow());
  return std::move(*dirs);
}

constexpr std::size_t kAggregateRun = 64;

// An INSERT of `rows` aggregate rows sharing the stamp ?1.
std::string aggregate_insert_sql(std::size_t rows) {
  std::string sql = "INSERT INTO dir_aggregates (node_id, total_size, file_count, dir_count, updated_at) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t p = 2 + 4 * i;
    sql += fmt::format("{}(?{}, ?{}, ?{}, ?{}, ?1)", i ? ", " : "", p, p + 1, p + 2, p + 3);
  }
  return sql;
}

// Replaces the volume's aggregate rows with dirs.
Status write_aggregates(Db& db, std::int64_t volume_id, const std::vector<db::DirTotals>& dirs) {
  {
    // Walks the aggregate rows, far fewer than the nodes, and finds each one's node by key.
    auto st = db.cached(
        "DELETE FROM dir_aggregates WHERE EXISTS "
        "(SELECT 1 FROM nodes WHERE nodes.id = dir_aggregates.node_id AND nodes.volume_id = ?1)");
    if (!st) return fail(st.error());
    st->bind(1, volume_id);
    if (auto s = st->run(); !s) return s;
  }
  // One stamp for every row, as a single INSERT … SELECT would give.
  std::string now;
  {
    auto st = db.prepare("SELECT datetime('now')");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    auto text = st->get_text(0);
    if (!text) return fail(text.error());
    now = std::move(*text);
  }
  // Rows go in runs of kAggregateRun per statement: a statement run per row opened and closed its
  // cursors each time.
  static const std::string run_sql = aggregate_insert_sql(kAggregateRun);
  std::size_t at = 0;
  for (const std::size_t run : {kAggregateRun, std::size_t{1}}) {
    auto ins = db.cached(run == 1 ? aggregate_insert_sql(1) : run_sql);
    if (!ins) return fail(ins.error());
    ins->bind(1, now);
    for (; dirs.size() - at >= run; at += run) {
      ins->reset();
      for (std::size_t i = 0; i < run; ++i) {
        const db::DirTotals& d = dirs[at + i];
        const int p = 2 + 4 * static_cast<int>(i);
        ins->bind(p, d.id).bind(p + 1, d.total).bind(p + 2, d.files).bind(p + 3, d.dirs);
      }
      if (auto s = ins->run(); !s) return s;
    }
  }
  return {};
}

}  // namespace

// The roll-up reads the volume's nodes once and sums in memory: the same totals as folding the levels
// in SQL, whose grouping sorts every file row of the volume (seconds on a million nodes).
Status Db::recompute_aggregates(std::int64_t volume_id) {
  auto tx = db::Transaction::begin(*this);
  if (!tx) return fail(tx.error());
  auto dirs = load_roll_up(*this, volume_id);
  if (!dirs) return fail(dirs.error());
  if (auto s = write_aggregates(*this, volume_id, *dirs); !s) return s;
  return tx->commit();
}

Status db::replace_aggregates(Db& db, std::int64_t volume_id, const std::vector<db::DirTotals>& dirs) {
  auto tx = db::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  if (auto s = write_aggregates(db, volume_id, dirs); !s) return s;
  return tx->commit();
}

Status Db::clear_volume_nodes(std::int64_t volume_id) {
  return db::with_foreign_keys_off(*this, [&]() -> Status {
    for (const char* sql : {
             "DELETE FROM dir_aggregates WHERE node_id IN (SELECT id FROM nodes WHERE volume_id = ?1)",
             "DELETE FROM file_hashes WHERE node_id IN (SELECT id FROM nodes WHERE volume_id = ?1)",
             "DELETE FROM nodes WHERE volume_id = ?1",
         }) {
      auto st = prepare(sql);
      if (!st) return fail(st.error());
      st->bind(1, volume_id);
      if (auto s = st->run(); !s) return s;
    }
    return {};
  });
}

Result<std::optional<std::uint64_t>> Db::indexed_tree_bytes(std::int64_t volume_id) {
  auto st =
      prepare("SELECT COALESCE(SUM(CASE WHEN n.is_dir = 1 THEN COALESCE(a.total_size, 0) ELSE " VARNHOLME_COUNTED_SIZE(
          "n.") " END), 0) "
                "FROM nodes n LEFT JOIN dir_aggregates a ON a.node_id = n.id "
                "WHERE n.volume_id = ?1 AND n.parent_id IS NULL");
  if (!st) return fail(st.error());
  st->bind(1, volume_id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::uint64_t>{};
  auto total = st->get_i64(0);
  if (!total) return fail(total.error());
  if (*total <= 0) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(*total)};
}

}  // namespace core
