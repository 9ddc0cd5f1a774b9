#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/tests/temp_dir.hpp"
#include "desktop/indexes/data_layout.hpp"
#include "desktop/indexes/query_cache.hpp"
#include "desktop/tests/desk_fixture.hpp"

using namespace desktop;
namespace fs = std::filesystem;
using desktest::write;

namespace {

struct Layout {
  testutil::TempDir tmp;
  DataLayout layout;
  Layout() {
    auto reg = init_registry(fs::path(tmp.path()) / "data");
    EXPECT_TRUE(reg.has_value()) << reg.error();
    layout = {*reg, fs::path(tmp.path()) / "data"};
  }
  std::int64_t add(const std::string& root) {
    auto db = layout.open_registry();
    return db->insert_volume(root).value();
  }
  core::Volume volume(std::int64_t id) { return layout.open_registry()->get_volume(id).value(); }
};

std::vector<core::Volume> volumes_in(const fs::path& db_path) {
  auto db = core::Db::open(db_path);
  if (!db) ADD_FAILURE() << db.error().text();
  if (!db) return {};
  auto m = db->migrate();
  if (!m) ADD_FAILURE() << m.error().text();
  auto v = db->list_volumes();
  if (!v) ADD_FAILURE() << v.error().text();
  return v ? *v : std::vector<core::Volume>{};
}

}  // namespace

TEST(DataLayout, IndexPathsAndTheNoIndexAnswer) {
  Layout l;
  EXPECT_EQ(l.layout.volume_index_path(7), l.layout.data_dir / "indexes" / "7.db");
  EXPECT_EQ(std::string(kNoIndexMessage).size(), 70u);
  EXPECT_EQ(l.layout.open_volume_index(7).error(), kNoIndexMessage);
  fs::create_directories(l.layout.volume_index_path(7));  // a directory named 7.db is no index
  EXPECT_EQ(l.layout.open_volume_index(7).error(), kNoIndexMessage);
  EXPECT_TRUE(fs::is_directory(l.layout.data_dir / "indexes"));
  EXPECT_TRUE(fs::is_regular_file(l.layout.registry_path));
}

TEST(DataLayout, ResetReplacesTheBundleAndCopiesTheRowExactly) {
  Layout l;
  const auto id = l.add("/srv/a");
  const auto path = l.layout.volume_index_path(id);
  fs::remove_all(l.layout.data_dir / "indexes");  // a reset makes the directory itself
  write(path.string() + "-wal", "stale");
  auto db = l.layout.reset_volume_index(l.volume(id));
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(db->list_volumes().value(), std::vector<core::Volume>{l.volume(id)});
  EXPECT_FALSE(db->list_volumes().value()[0].label.has_value());
  EXPECT_FALSE(db->list_volumes().value()[0].last_scan_at.has_value());
  EXPECT_TRUE(l.layout.open_volume_index(id).has_value());

  // A file in the way of "indexes" makes the reset fail with its own text and the old index stays.
  Layout blocked;
  const auto bid = blocked.add("/srv/b");
  fs::remove_all(blocked.layout.data_dir / "indexes");
  write(blocked.layout.data_dir / "indexes", "not a dir");
  auto r = blocked.layout.reset_volume_index(blocked.volume(bid));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("indexes dir: ")) << r.error();
}

TEST(DataLayout, RemovingAVolumeIsQuietAndRepeatable) {
  Layout l;
  const auto id = l.add("/srv/a");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(l.layout.remove_volume_completely(id).has_value());
  EXPECT_TRUE(l.layout.remove_volume_completely(id).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(volumes_in(l.layout.registry_path).empty());

  const auto id2 = l.add("/srv/b");
  ASSERT_TRUE(l.layout.reset_volume_index(l.volume(id2)).has_value());
  EXPECT_TRUE(l.layout.remove_volume_completely(id2).has_value());
  const auto p = l.layout.volume_index_path(id2).string();
  for (const auto& f : {p, p + "-wal", p + "-shm"}) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST(DataLayout, RemoveBundleLogsWhatItCannotDelete) {
  testutil::TempDir tmp;
  const fs::path db = fs::path(tmp.path()) / "x.db";
  write(db, "a");
  fs::create_directories(db.string() + "-wal/inner");  // a non-empty directory cannot be unlinked
  testing::internal::CaptureStderr();
  remove_sqlite_bundle(db);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(db));
  EXPECT_EQ(err, "varnholme: could not remove " + db.string() + "-wal: Is a directory (os error 21)\n");
}

TEST(LegacyDatabase, MovedAsideAndItsVolumesImportedIntoAnEmptyRegistry) {
  struct Case {
    bool legacy, archive, registry_has_volume;
    bool legacy_left, imported;
  } cases[] = {
      {true, false, false, false, true},   // moved to the archive, volumes copied
      {true, true, false, false, true},    // deleted unread, the archive's volumes copied
      {false, true, false, false, false},  // archive alone: nothing imported
      {true, false, true, false, false},   // a registry with a volume receives nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "legacy " << c.legacy << " archive " << c.archive);
    testutil::TempDir tmp;
    const fs::path dir = fs::path(tmp.path()) / "data";
    fs::create_directories(dir);
    auto make_db = [&](const fs::path& p, const std::string& root) {
      auto db = core::Db::open(p);
      ASSERT_TRUE(db && db->migrate());
      ASSERT_TRUE(db->upsert_volume_row(41, root, std::string("eski"), std::string("2020-01-01 00:00:00")));
    };
    if (c.legacy) make_db(dir / "varnholme.db", "/legacy/live");
    if (c.archive) make_db(dir / "varnholme.db.legacy", "/legacy/archived");
    if (c.registry_has_volume) make_db(dir / "registry.db", "/mine");

    auto reg = init_registry(dir);
    ASSERT_TRUE(reg.has_value()) << reg.error();
    EXPECT_EQ(fs::exists(dir / "varnholme.db"), c.legacy_left);
    EXPECT_EQ(fs::exists(dir / "varnholme.db.legacy"), c.legacy || c.archive);

    // The import runs on its own thread; the one we want to see has an effect to wait for.
    std::vector<core::Volume> vols;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      vols = volumes_in(*reg);
      if (!c.imported || !vols.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    if (c.imported) {
      ASSERT_EQ(vols.size(), 1u);
      EXPECT_EQ(vols[0].id, 41);
      EXPECT_EQ(vols[0].root_path, c.archive ? "/legacy/archived" : "/legacy/live");
      EXPECT_EQ(vols[0].label, "eski");
      EXPECT_EQ(vols[0].last_scan_at, "2020-01-01 00:00:00");
    } else if (c.registry_has_volume) {
      ASSERT_EQ(vols.size(), 1u);
      EXPECT_EQ(vols[0].root_path, "/mine");
    } else {
      EXPECT_TRUE(vols.empty());
    }
  }
}

TEST(LegacyDatabase, ImportNeverOverwritesAVolumeRegisteredFirst) {
  testutil::TempDir tmp;
  const fs::path legacy = fs::path(tmp.path()) / "old.db";
  const fs::path registry = fs::path(tmp.path()) / "registry.db";
  {
    auto db = core::Db::open(legacy);
    ASSERT_TRUE(db && db->migrate());
    ASSERT_TRUE(db->upsert_volume_row(1, "/legacy", std::nullopt, std::nullopt));
  }
  {
    auto db = core::Db::open(registry);
    ASSERT_TRUE(db && db->migrate());
    ASSERT_EQ(db->insert_volume("/added/meanwhile").value(), 1);
  }
  ASSERT_TRUE(import_volumes_from_legacy(legacy, registry).has_value());
  auto vols = volumes_in(registry);
  ASSERT_EQ(vols.size(), 1u);
  EXPECT_EQ(vols[0].root_path, "/added/meanwhile");
}

TEST(DataLayout, StartUpFailsWithTheDataDirText) {
  testutil::TempDir tmp;
  write(fs::path(tmp.path()) / "file", "x");
  auto r = init_registry(fs::path(tmp.path()) / "file" / "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "data dir: Not a directory (os error 20)");
}

TEST(QueryCache, OneConnectionPerVolumeUntilAnotherIsAskedFor) {
  Layout l;
  const auto a = l.add("/srv/a"), b = l.add("/srv/b");
  ASSERT_TRUE(l.layout.reset_volume_index(l.volume(a)));
  ASSERT_TRUE(l.layout.reset_volume_index(l.volume(b)));
  auto read = [&](std::int64_t id) {
    return run_with_volume_index_at(id, l.layout.volume_index_path(id),
                                    [&](core::Db& db) { return db.get_children(id, std::nullopt); });
  };
  const auto start = query_cache_opens();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(read(a).has_value());
  EXPECT_EQ(query_cache_opens() - start, 1u);
  ASSERT_TRUE(read(b) && read(a));
  EXPECT_EQ(query_cache_opens() - start, 3u);

  // Invalidating another volume keeps a's connection; invalidating a drops it.
  invalidate_volume_query_cache(b);
  ASSERT_TRUE(read(a));
  EXPECT_EQ(query_cache_opens() - start, 3u);

  // A file that is not a database: its error, and a's connection stays.
  const auto c = l.add("/srv/c");
  write(l.layout.volume_index_path(c), std::string(4096, 'x'));
  auto bad = read(c);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("sqlite: ")) << bad.error();
  ASSERT_TRUE(read(a));
  EXPECT_EQ(query_cache_opens() - start, 3u);

  // A query error keeps the connection.
  auto missing =
      run_with_volume_index_at(a, l.layout.volume_index_path(a), [&](core::Db& db) { return db.get_children(a, 999); });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "not found: node 999 not in volume " + std::to_string(a));
  ASSERT_TRUE(read(a));
  EXPECT_EQ(query_cache_opens() - start, 3u);

  // A deleted file answers the no-index message although a connection is cached.
  fs::remove(l.layout.volume_index_path(a));
  EXPECT_EQ(read(a).error(), kNoIndexMessage);
}

namespace {

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The one entry of dir whose name starts with prefix and is not prefix itself.
std::vector<fs::path> set_aside_beside(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix + ".damaged-") && !name.ends_with("-wal") && !name.ends_with("-shm"))
      out.push_back(e.path());
  }
  return out;
}

}  // namespace

TEST(DamagedFiles, ARegistryCutShortIsSetAsideAndTheAppStartsWithAFreshOne) {
  desktest::Desk first;
  testutil::TempDir folder;
  first.add_volume(folder.path());
  for (int i = 0; i < 60; ++i)
    first.ok("draft_create",
             {{"actions", util::json::array({{{"kind", "mkdir"}, {"path", folder / ("new-" + std::to_string(i))}}})}});
  const fs::path registry = first.state->layout.registry_path;
  ASSERT_GT(fs::file_size(registry), 8192u);
  fs::resize_file(registry, fs::file_size(registry) / 2);
  const std::string cut = bytes_of(registry);

  desktop::App app;
  app.set_data_dir(first.data_dir);
  auto state = setup_app_state(app);
  ASSERT_TRUE(state.has_value()) << state.error();
  const auto aside = set_aside_beside(first.data_dir, "registry.db");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(bytes_of(aside[0]), cut);  // kept as it was, never deleted
  ASSERT_EQ((*state)->notices.size(), 1u);
  EXPECT_EQ((*state)->notices[0].title, kRegistrySetAsideTitle);
  EXPECT_EQ((*state)->notices[0].body, registry_set_aside_text(aside[0].string()));
  EXPECT_EQ(desktest::call_on(app, "volumes_list").text, "[]");
  EXPECT_TRUE(desktest::call_on(app, "volume_add", {{"path", folder.path()}}).ok);
}

TEST(DamagedFiles, ARescanReplacesAFolderStandingAtTheIndexPathAndKeepsIt) {
  desktest::Desk desk;
  testutil::TempDir folder;
  write(fs::path(folder.path()) / "a.txt", "alpha");
  const auto volume = desk.add_volume(folder.path());
  const fs::path index = desk.state->layout.volume_index_path(volume);
  write(index / "inside.txt", "someone's file");

  const auto finished = desk.scan(volume);
  EXPECT_EQ(finished["message"].get<std::string>().rfind("tamam", 0), 0u) << finished;
  EXPECT_TRUE(is_existing_regular_file(index));
  EXPECT_TRUE(desk.call("query_children", {{"volumeId", volume}}).ok);
  const auto aside = set_aside_beside(index.parent_path(), index.filename().string());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(bytes_of(aside[0] / "inside.txt"), "someone's file");
}

TEST(DamagedFiles, AnIndexCutShortIsSetAsideAtStartAndItsVolumeReadsAsNotScanned) {
  desktest::Desk first;
  testutil::TempDir folder;
  for (int i = 0; i < 300; ++i) write(fs::path(folder.path()) / ("file-" + std::to_string(i)), "x");
  const auto volume = first.add_volume(folder.path());
  first.scan(volume);
  close_query_cache();
  const fs::path index = first.state->layout.volume_index_path(volume);
  fs::resize_file(index, fs::file_size(index) / 2);

  desktop::App app;
  app.set_data_dir(first.data_dir);
  auto state = setup_app_state(app);
  ASSERT_TRUE(state.has_value()) << state.error();
  const auto aside = set_aside_beside(index.parent_path(), index.filename().string());
  ASSERT_EQ(aside.size(), 1u);
  ASSERT_EQ((*state)->notices.size(), 1u);
  EXPECT_EQ((*state)->notices[0].body, index_set_aside_text(aside[0].string()));
  const auto volumes = util::json::parse(desktest::call_on(app, "volumes_list").text);
  EXPECT_EQ(volumes[0]["has_index"], false);
  EXPECT_EQ(desktest::call_on(app, "query_children", {{"volumeId", volume}}).text, kNoIndexMessage);
}
