#pragma once
// A fresh temporary directory per test, removed afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/db/db.hpp"

namespace dbtest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnholme-db-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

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
