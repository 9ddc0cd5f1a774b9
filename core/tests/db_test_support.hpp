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

}  // namespace dbtest
