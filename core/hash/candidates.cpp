#include "core/hash/candidates.hpp"

namespace core::candidates {

namespace {

// Walks rows ordered by (size, id) and keeps every run of one size with two ids or more. With `rows`,
// the statement also yields name and parent_id, collected for the kept runs only.
Result<std::vector<SizeBucket>> collect(Db& db, std::string_view sql, std::int64_t volume_id, std::int64_t min_size,
                                        std::vector<CandidateRow>* rows) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, volume_id).bind(2, min_size);

  std::vector<SizeBucket> buckets;
  SizeBucket run;
  std::vector<CandidateRow> run_rows;
  bool have_run = false;
  auto keep = [&] {
    if (have_run && run.node_ids.size() >= 2) {
      buckets.push_back(std::move(run));
      if (rows) rows->insert(rows->end(), std::make_move_iterator(run_rows.begin()), std::make_move_iterator(run_rows.end()));
    }
    run = {};
    run_rows.clear();
  };
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto size = stmt->get_i64(0);
    if (!size) return fail(std::move(size.error()));
    auto id = stmt->get_i64(1);
    if (!id) return fail(std::move(id.error()));
    if (!have_run || *size != run.size) {
      keep();
      run.size = *size;
      have_run = true;
    }
    run.node_ids.push_back(*id);
    if (rows) {
      auto name = stmt->get_text(2);
      if (!name) return fail(std::move(name.error()));
      auto parent = stmt->get_opt_i64(3);
      if (!parent) return fail(std::move(parent.error()));
      run_rows.push_back({*id, std::move(*name), *parent});
    }
  }
  keep();
  return buckets;
}

}  // namespace

Result<std::vector<SizeBucket>> find_size_candidates(Db& db, std::int64_t volume_id, std::int64_t min_size) {
  return collect(db,
                 "SELECT size_logical, id FROM nodes WHERE volume_id = ?1 AND is_dir = 0 AND size_logical >= ?2 "
                 "ORDER BY size_logical ASC, id ASC",
                 volume_id, min_size, nullptr);
}

Result<std::vector<SizeBucket>> find_size_candidates_with_rows(Db& db, std::int64_t volume_id, std::int64_t min_size,
                                                              std::vector<CandidateRow>& rows) {
  return collect(db,
                 "SELECT size_logical, id, name, parent_id FROM nodes WHERE volume_id = ?1 AND is_dir = 0 "
                 "AND size_logical >= ?2 ORDER BY size_logical ASC, id ASC",
                 volume_id, min_size, &rows);
}

}  // namespace core::candidates
