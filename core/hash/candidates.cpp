#include "core/hash/candidates.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace core::hash {

namespace {

// Runs a statement over the volume's files of at least min_size bytes (?1, ?2) and hands each row to fn.
template <class Fn>
Status each_file_row(Db& db, std::string_view sql, std::int64_t volume_id, std::int64_t min_size, Fn&& fn) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, volume_id).bind(2, min_size);
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    if (auto r = fn(*stmt); !r) return r;
  }
}

// Hands on_shared(size, count) each size of at least min_size that two or more nodes hold, ascending,
// from one pass over the size index alone; that pass cannot tell folders apart, so they count too.
// Answers how many nodes it read.
template <class Fn>
Result<std::uint64_t> each_shared_size(Db& db, std::int64_t volume_id, std::int64_t min_size, Fn&& on_shared) {
  std::uint64_t seen = 0;
  std::int64_t last = 0;
  std::size_t run = 0;
  auto close_run = [&] {
    if (run >= 2) on_shared(last, run);
  };
  auto counted = each_file_row(
      db, "SELECT size_logical FROM nodes WHERE volume_id = ?1 AND size_logical >= ?2 ORDER BY size_logical", volume_id,
      min_size, [&](const db::Stmt& st) -> Status {
        auto size = st.get_i64(0);
        if (!size) return fail(std::move(size.error()));
        ++seen;
        if (run == 0 || *size != last) {
          close_run();
          last = *size;
          run = 0;
        }
        ++run;
        return {};
      });
  if (!counted) return fail(std::move(counted.error()));
  close_run();
  return seen;
}

}  // namespace

Result<std::vector<SizeBucket>> find_size_candidates(Db& db, std::int64_t volume_id, std::int64_t min_size) {
  std::vector<CandidateRow> rows;
  return find_size_candidates_with_rows(db, volume_id, min_size, rows);
}

Result<std::vector<SizeBucket>> find_size_candidates_with_rows(Db& db, std::int64_t volume_id, std::int64_t min_size,
                                                               std::vector<CandidateRow>& rows) {
  // Reading the rows in size order goes through the size index and then to each row at random, which
  // costs far more than two straight passes: one over the size index alone, finding the sizes held
  // twice or more, one over the table keeping the files of those sizes. The order is then made here.
  // The first pass cannot tell directories apart, so it may keep a size that only a directory shares;
  // the buckets below count files only.
  std::vector<std::int64_t> shared;  // ascending
  std::size_t expected = 0;
  auto counted = each_shared_size(db, volume_id, min_size, [&](std::int64_t size, std::size_t n) {
    shared.push_back(size);
    expected += n;
  });
  if (!counted) return fail(std::move(counted.error()));

  // The rows are read into `rows` itself and put in bucket order there, so that they are held once:
  // a copy kept aside while the ordered list was built took a third of a large run's memory.
  const std::size_t first = rows.size();
  std::vector<std::int64_t> sizes;  // of rows[first + k]
  sizes.reserve(expected);
  rows.reserve(first + expected);
  auto read = each_file_row(
      db,
      "SELECT size_logical, id, name, parent_id FROM nodes NOT INDEXED WHERE volume_id = ?1 AND is_dir = 0 "
      "AND size_logical >= ?2",
      volume_id, min_size, [&](const db::Stmt& st) -> Status {
        auto size = st.get_i64(0);
        if (!size) return fail(std::move(size.error()));
        if (!std::binary_search(shared.begin(), shared.end(), *size)) return {};
        auto id = st.get_i64(1);
        if (!id) return fail(std::move(id.error()));
        auto name = st.get_text(2);
        if (!name) return fail(std::move(name.error()));
        auto parent = st.get_opt_i64(3);
        if (!parent) return fail(std::move(parent.error()));
        rows.push_back({*id, std::move(*name), *parent});
        sizes.push_back(*size);
        return {};
      });
  if (!read) return fail(std::move(read.error()));
  // Sorted as (size, id, place) triples.
  struct Key {
    std::int64_t size, id;
    std::size_t at;
    bool operator<(const Key& o) const { return size != o.size ? size < o.size : id < o.id; }
  };
  std::vector<Key> order;
  order.reserve(sizes.size());
  for (std::size_t k = 0; k < sizes.size(); ++k) order.push_back({sizes[k], rows[first + k].id, k});
  std::vector<std::int64_t>().swap(sizes);
  std::sort(order.begin(), order.end());

  // The table may have changed between the passes (another connection's commit): the same rule as
  // the single query keeps only sizes that are still shared. Kept rows are marked, then the rows are
  // moved into their order in place, following each cycle of the permutation, and the rest dropped.
  std::vector<SizeBucket> buckets;
  std::vector<std::size_t> dest(order.size(), SIZE_MAX);  // where the row read k-th goes
  std::size_t placed = 0;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && order[j].size == order[i].size) ++j;
    if (j - i >= 2) {
      SizeBucket b{order[i].size, {}};
      b.node_ids.reserve(j - i);
      for (std::size_t k = i; k < j; ++k) {
        b.node_ids.push_back(order[k].id);
        dest[order[k].at] = placed++;
      }
      buckets.push_back(std::move(b));
    }
    i = j;
  }
  std::vector<Key>().swap(order);
  // Rows that go nowhere are moved to the end first, in their own places' stead.
  std::size_t spare = dest.size();
  for (std::size_t k = 0; k < dest.size(); ++k)
    if (dest[k] == SIZE_MAX) dest[k] = --spare;
  for (std::size_t k = 0; k < dest.size(); ++k) {
    while (dest[k] != k) {
      const std::size_t to = dest[k];
      std::swap(rows[first + k], rows[first + to]);
      std::swap(dest[k], dest[to]);
    }
  }
  rows.resize(first + placed);
  return buckets;
}

Result<CandidatePlan> plan_size_candidates(Db& db, std::int64_t volume_id, std::int64_t min_size,
                                           std::size_t keep_rows_up_to) {
  // Both passes in one snapshot, so the second finds no more files of a size than the first counted.
  std::optional<db::Transaction> tx;
  if (sqlite3_get_autocommit(db.raw())) {
    auto begun = db::Transaction::begin(db);
    if (!begun) return fail(std::move(begun.error()));
    tx.emplace(std::move(*begun));
  }
  CandidatePlan plan;
  // Each shared size gets its room in `ids` before the second pass.
  std::vector<std::int64_t> shared;
  std::vector<std::size_t> room;  // where each shared size's ids begin, then one past the last
  std::size_t total = 0;
  auto counted = each_shared_size(db, volume_id, min_size, [&](std::int64_t size, std::size_t n) {
    shared.push_back(size);
    room.push_back(total);
    total += n;
  });
  if (!counted) return fail(std::move(counted.error()));
  plan.rows_seen = *counted;
  room.push_back(total);
  plan.ids.resize(total);
  const bool keep_rows = total <= keep_rows_up_to;
  if (keep_rows) plan.rows.resize(total);
  // One straight pass over the table: rows come in id order, so each size's ids land in its room
  // ascending, with no sort.
  std::vector<std::size_t> filled(room.begin(), room.end() - 1);
  auto read = each_file_row(
      db,
      keep_rows ? "SELECT size_logical, id, name, parent_id FROM nodes NOT INDEXED WHERE volume_id = ?1 AND is_dir = 0 "
                  "AND size_logical >= ?2"
                : "SELECT size_logical, id FROM nodes NOT INDEXED WHERE volume_id = ?1 AND is_dir = 0 "
                  "AND size_logical >= ?2",
      volume_id, min_size, [&](const db::Stmt& st) -> Status {
        const std::int64_t size = st.col_i64(0);
        auto at = std::lower_bound(shared.begin(), shared.end(), size);
        if (at == shared.end() || *at != size) return {};
        const auto k = static_cast<std::size_t>(at - shared.begin());
        if (filled[k] == room[k + 1]) return {};
        const std::size_t to = filled[k]++;
        plan.ids[to] = st.col_i64(1);
        if (!keep_rows) return {};
        auto name = st.get_text(2);
        if (!name) return fail(std::move(name.error()));
        auto parent = st.get_opt_i64(3);
        if (!parent) return fail(std::move(parent.error()));
        plan.rows[to] = {plan.ids[to], std::move(*name), *parent};
        return {};
      });
  if (!read) return fail(std::move(read.error()));
  if (tx)
    if (auto c = tx->commit(); !c) return fail(std::move(c.error()));
  // Sizes that only folders share, or one file and folders, are no buckets: their rooms close up.
  std::size_t to = 0;
  for (std::size_t k = 0; k < shared.size(); ++k) {
    const std::size_t n = filled[k] - room[k];
    if (n < 2) continue;
    if (to != room[k]) {
      std::copy(plan.ids.begin() + static_cast<std::ptrdiff_t>(room[k]),
                plan.ids.begin() + static_cast<std::ptrdiff_t>(filled[k]),
                plan.ids.begin() + static_cast<std::ptrdiff_t>(to));
      if (keep_rows)
        std::move(plan.rows.begin() + static_cast<std::ptrdiff_t>(room[k]),
                  plan.rows.begin() + static_cast<std::ptrdiff_t>(filled[k]),
                  plan.rows.begin() + static_cast<std::ptrdiff_t>(to));
    }
    plan.buckets.push_back({shared[k], to, to + n});
    to += n;
  }
  plan.ids.resize(to);
  plan.ids.shrink_to_fit();
  if (keep_rows) plan.rows.resize(to);
  return plan;
}

}  // namespace core::hash
