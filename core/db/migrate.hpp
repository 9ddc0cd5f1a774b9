#pragma once
// Schema v1 and the steps that bring any file to it.
#include <string_view>

#include "core/db/db.hpp"

namespace core::db {

// The whole schema as one script; safe to run on a file that already has it.
extern const std::string_view schema_v1;

Result<bool> table_exists(Db& db, std::string_view table);
// Adds the column when the table exists and lacks it; a missing table is left to the script.
Status ensure_column(Db& db, std::string_view table, std::string_view column, std::string_view declaration);
// True when every table, index and column of schema v1 and the version row are present. Reads only.
Result<bool> schema_complete(Db& db);
// True when every table of schema v1 is there (indexes not asked: a scan sets some aside while it
// walks). A file still being created holds only some of them, or none.
Result<bool> tables_present(Db& db);

}  // namespace core::db
