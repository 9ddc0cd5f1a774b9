/*
 * Builds the ground for tests of applying drafts: a migrated registry database in a temporary
 * folder, with two volume folders registered in it. Tests call approved() to store and approve a
 * list of actions, run the apply step on the returned id, then compare status(), log_rows() and
 * last_scan() with expected text. The helpers share one connection, db.
 */
#pragma once
// A registry with two volume roots on disk, and helpers to make approved drafts and read what applying
// them wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/apply/apply.hpp"
#include "core/db/db.hpp"
#include "core/draft/store.hpp"
#include "core/tests/db_test_support.hpp"
#include "core/tests/temp_dir.hpp"

namespace testutil {

class ApplyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base = real(tmp.path());
    v1 = base + "/vol1";
    v2 = base + "/vol2";
    std::filesystem::create_directories(v1);
    std::filesystem::create_directories(v2);
    id1 = add_volume(v1);
    id2 = add_volume(v2);
  }

  std::int64_t add_volume(const std::string& root) {
    auto id = db.insert_volume(root);
    if (!id) throw std::runtime_error(id.error().text());
    // A fixed, non-null scan time gives last_scan() a known starting value, so a test can tell
    // whether applying changed it.
    auto s = db.prepare("UPDATE volumes SET last_scan_at = '2026-01-01 00:00:00' WHERE id = ?1");
    s->bind(1, *id);
    if (!s->run()) throw std::runtime_error("stamp");
    return *id;
  }

  // Read from the registry on each call, so a volume a test adds later through add_volume() is
  // also allowed in approved().
  std::vector<std::string> roots() {
    std::vector<std::string> out;
    auto volumes = db.list_volumes();
    for (auto& v : *volumes) out.push_back(v.root_path);
    return out;
  }

  // Throws on failure because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  std::string approved(std::vector<core::draft::Action> actions) {
    auto d = core::draft::draft_create(db, std::move(actions), roots());
    if (!d) throw std::runtime_error(d.error().text());
    if (auto s = core::draft::draft_approve(db, d->id); !s) throw std::runtime_error(s.error().text());
    return d->id;
  }

  std::string status(const std::string& id) {
    auto d = core::draft::draft_get(db, id);
    return d ? std::string(core::draft::status_text(d->status)) : d.error().text();
  }

  // "index|result|error" per apply_log row, in order.
  std::vector<std::string> log_rows(const std::string& id) {
    auto s = db.prepare("SELECT action_id, result, error FROM apply_log WHERE draft_id = ?1 ORDER BY id");
    s->bind(1, id);
    std::vector<std::string> out;
    while (*s->step())
      out.push_back(std::to_string(s->col_i64(0)) + "|" + s->col_text(1) + "|" +
                    (s->col_null(2) ? "NULL" : s->col_text(2)));
    return out;
  }

  std::optional<std::string> last_scan(std::int64_t volume_id) { return db.get_volume(volume_id)->last_scan_at; }

  // Order matters: db opens a file inside tmp, so tmp must be built first and destroyed last.
  TempDir tmp;
  std::string base, v1, v2;
  std::int64_t id1 = 0, id2 = 0;
  core::Db db = dbtest::fresh_db(tmp / "registry.db");
};

// "ok" or the error's display text, for tables.
inline std::string outcome(const core::Status& s) { return s ? "ok" : s.error().text(); }

}  // namespace testutil
