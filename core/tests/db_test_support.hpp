#pragma once
// Helpers of the index database tests: a migrated connection on a new file, one-number queries.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/db/db.hpp"
#include "temp_dir.hpp"

namespace dbtest {

using TempDir = testutil::TempDir;

// A migrated writer connection on a new file.
inline core::Db fresh_db(const std::filesystem::path& file) {
  auto db = core::Db::open(file);
  if (!db) throw std::runtime_error(db.error().text());
  if (auto s = db->migrate(); !s) throw std::runtime_error(s.error().text());
  return std::move(*db);
}

inline std::int64_t count(core::Db& db, const std::string& sql) {
  auto v = db.query_i64(sql);
  if (!v) throw std::runtime_error(v.error().text());
  return *v;
}

// The file's tables and indexes with their statement texts, one a line, in name order.
inline std::string schema_text(core::Db& db) {
  auto st = db.prepare("SELECT type || ' ' || name || ': ' || ifnull(sql, '') FROM sqlite_master ORDER BY type, name");
  if (!st) throw std::runtime_error(st.error().text());
  std::string out;
  for (;;) {
    auto row = st->step();
    if (!row) throw std::runtime_error(row.error().text());
    if (!*row) return out;
    out += st->col_text(0) + "\n";
  }
}

// The schema of a freshly migrated file, which a scan must leave as it found it.
inline std::string fresh_schema_text() {
  TempDir dir;
  core::Db db = fresh_db(dir / "fresh.db");
  return schema_text(db);
}

}  // namespace dbtest
