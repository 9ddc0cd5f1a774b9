#pragma once
// Volume rows: the operations are members of Db (get_volume, list_volumes, insert_volume,
// upsert_volume_row, find_volume_by_path, set_aggregates_valid, set_volume_last_scan,
// delete_volume_row_fast). This header adds the row reader other modules share.
#include "core/db/db.hpp"

namespace core::db {

// Reads (id, root_path, label, last_scan_at) from the current row, columns 0 to 3.
Result<Volume> read_volume_row(const db::Stmt& st);

std::string volume_not_found_message(std::int64_t id);  // "volume {id}"

}  // namespace core::db
