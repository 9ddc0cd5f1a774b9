#include "core/hash/candidates.hpp"

namespace core::candidates {

Result<std::vector<SizeBucket>> find_size_candidates(Db& db, std::int64_t volume_id, std::int64_t min_size) {
  auto stmt = db.prepare(
      "SELECT size_logical, id FROM nodes WHERE volume_id = ?1 AND is_dir = 0 AND size_logical >= ?2 "
      "ORDER BY size_logical ASC, id ASC");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, volume_id).bind(2, min_size);

  std::vector<SizeBucket> buckets;
  SizeBucket run;
  bool have_run = false;
  auto keep = [&] {
    if (have_run && run.node_ids.size() >= 2) buckets.push_back(std::move(run));
    run = {};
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
  }
  keep();
  return buckets;
}

}  // namespace core::candidates
