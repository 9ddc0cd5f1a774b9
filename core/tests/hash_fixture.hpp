#pragma once
// A volume on disk (under a fresh temporary directory) with its index in a real SQLite file. Files are
// written to disk and their node rows inserted as a scan would have stored them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "core/db/db.hpp"

namespace hash_test {

namespace fs = std::filesystem;

class Volume {
 public:
  Volume() {
    std::string tmpl = (fs::temp_directory_path() / "varnholme-hash-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    root_ = dir_ / "root";
    fs::create_directory(root_);
    auto db = core::Db::open(dir_ / "index.db");
    if (!db) throw std::runtime_error(db.error().text());
    db_.emplace(std::move(*db));
    if (auto m = db_->migrate(); !m) throw std::runtime_error(m.error().text());
    auto id = db_->insert_volume(root_);
    if (!id) throw std::runtime_error(id.error().text());
    id_ = *id;
  }
  ~Volume() {
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  core::Db& db() { return *db_; }
  std::int64_t id() const { return id_; }
  const fs::path& dir() const { return dir_; }
  std::string root() const { return root_.string(); }
  fs::path path(const std::string& rel) const { return root_ / rel; }

  // Writes the file (parents created) and indexes it with its size on disk.
  std::int64_t file(const std::string& rel, const std::string& content, std::optional<std::int64_t> mtime = {}) {
    fs::create_directories(path(rel).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
    return node(rel, static_cast<std::int64_t>(content.size()), mtime);
  }

  // Indexes a file node only (whatever is or is not on disk).
  std::int64_t node(const std::string& rel, std::int64_t size, std::optional<std::int64_t> mtime = {}) {
    return insert(rel, false, size, mtime);
  }

  std::int64_t dir_node(const std::string& rel) { return insert(rel, true, 0, {}); }

  // One row by its parent's id, for shapes the path-based helpers would make slow (very deep chains).
  std::int64_t row(std::optional<std::int64_t> parent, const std::string& name, bool is_dir, std::int64_t size,
                   int depth, std::optional<std::int64_t> mtime = {}) {
    auto st = db_->cached(
        "INSERT INTO nodes (volume_id, parent_id, name, path_hash, is_dir, size_logical, mtime, depth) "
        "VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6, ?7)");
    if (!st) throw std::runtime_error(st.error().text());
    st->bind(1, id_).bind(2, parent).bind(3, name).bind(4, is_dir).bind(5, size).bind(6, mtime).bind(7, depth);
    if (auto r = st->run(); !r) throw std::runtime_error(r.error().text());
    return sqlite3_last_insert_rowid(db_->raw());
  }

  std::int64_t count(const std::string& sql) {
    auto n = db_->query_i64(sql);
    if (!n) throw std::runtime_error(n.error().text());
    return *n;
  }

 private:
  std::int64_t insert(const std::string& rel, bool is_dir, std::int64_t size, std::optional<std::int64_t> mtime) {
    if (auto it = ids_.find(rel); it != ids_.end()) return it->second;
    fs::path p(rel);
    std::optional<std::int64_t> parent;
    int depth = 0;
    if (p.has_parent_path()) {
      parent = insert(p.parent_path().string(), true, 0, {});
      depth = depths_[p.parent_path().string()] + 1;
    }
    std::int64_t id = row(parent, p.filename().string(), is_dir, size, depth, mtime);
    ids_[rel] = id;
    depths_[rel] = depth;
    return id;
  }

  fs::path dir_, root_;
  std::optional<core::Db> db_;
  std::int64_t id_ = 0;
  std::map<std::string, std::int64_t> ids_;
  std::map<std::string, int> depths_;
};

}  // namespace hash_test
