#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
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

  // A file that is not a database: set aside and said so, and a's connection stays.
  const auto c = l.add("/srv/c");
  write(l.layout.volume_index_path(c), std::string(4096, 'x'));
  auto bad = read(c);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("bir kenara kondu: " + l.layout.volume_index_path(c).string() + ".damaged-"),
            std::string::npos)
      << bad.error();
  EXPECT_FALSE(fs::exists(l.layout.volume_index_path(c)));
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

namespace {

// Something that is no file, made at a path as a user, a tool or an attacker might leave it.
enum class Thing { Folder, Fifo, Socket, DanglingLink, LinkToFolder, LinkToFifo, LinkToFile };

const char* name_of(Thing t) {
  switch (t) {
    case Thing::Folder:
      return "folder";
    case Thing::Fifo:
      return "FIFO";
    case Thing::Socket:
      return "socket";
    case Thing::DanglingLink:
      return "dangling link";
    case Thing::LinkToFolder:
      return "link to a folder";
    case Thing::LinkToFifo:
      return "link to a FIFO";
    case Thing::LinkToFile:
      return "link to a file outside the data folder";
  }
  return "?";
}

// Made at `at`, with what shows later that the same thing was kept: a file inside a folder, bytes
// waiting in a FIFO (still there when no one read them), a link's target.
struct Made {
  Thing thing;
  fs::path at;
  fs::path elsewhere;  // a link's target
  int fifo = -1;       // held open for writing and reading, so the FIFO's bytes can be read back
  int socket = -1;

  Made(Thing t, const fs::path& path, const fs::path& scratch) : thing(t), at(path) {
    switch (t) {
      case Thing::Folder:
        write(at / "inside.txt", "someone's file");
        break;
      case Thing::Fifo:
        make_fifo(at);
        break;
      case Thing::Socket: {
        socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, at.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        break;
      }
      case Thing::DanglingLink:
        elsewhere = scratch / "nothing-here";
        fs::create_symlink(elsewhere, at);
        break;
      case Thing::LinkToFolder:
        elsewhere = scratch / "a-folder";
        write(elsewhere / "inside.txt", "someone's file");
        fs::create_symlink(elsewhere, at);
        break;
      case Thing::LinkToFifo:
        elsewhere = scratch / "a-fifo";
        make_fifo(elsewhere);
        fs::create_symlink(elsewhere, at);
        break;
      case Thing::LinkToFile:
        elsewhere = scratch / "a-file";
        write(elsewhere, "someone's file");
        fs::create_symlink(elsewhere, at);
        break;
    }
  }
  // Nothing was written through a link: its target is as it was made, or still missing.
  void expect_target_untouched() const {
    if (thing == Thing::LinkToFile) {
      EXPECT_EQ(bytes_of(elsewhere), "someone's file");
    }
    if (thing == Thing::DanglingLink) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
    }
  }
  ~Made() {
    if (fifo >= 0) ::close(fifo);
    if (socket >= 0) ::close(socket);
  }

  void make_fifo(const fs::path& p) {
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    fifo = ::open(p.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    ASSERT_EQ(::write(fifo, "unread", 6), 6);
  }

  // The same thing, now standing at `now`.
  void expect_kept_at(const fs::path& now) const {
    struct stat st {};
    ASSERT_EQ(::lstat(now.c_str(), &st), 0) << now;
    switch (thing) {
      case Thing::Folder:
        EXPECT_EQ(bytes_of(now / "inside.txt"), "someone's file");
        break;
      case Thing::Fifo:
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        break;
      case Thing::Socket:
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        break;
      case Thing::DanglingLink:
      case Thing::LinkToFolder:
      case Thing::LinkToFifo:
      case Thing::LinkToFile:
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(fs::read_symlink(now), elsewhere);
        break;
    }
    expect_target_untouched();
    if (fifo >= 0) {
      char got[16] = {};
      EXPECT_EQ(::read(fifo, got, sizeof got), 6) << "someone read the FIFO";
      EXPECT_EQ(std::string(got), "unread");
    }
  }
};

}  // namespace

// What stands at the registry's path instead of a file is set aside (never opened, never deleted)
// and the app starts with a fresh registry; at a companion's path it goes alone and the registry,
// sound beside it, keeps its folders.
TEST(DamagedFiles, WhateverIsNoFileAtTheRegistrysPathsIsSetAsideAndTheAppStarts) {
  const std::vector<std::pair<const char*, Thing>> cases = {
      {"registry.db", Thing::Folder},           {"registry.db", Thing::Fifo},
      {"registry.db", Thing::Socket},           {"registry.db", Thing::DanglingLink},
      {"registry.db", Thing::LinkToFolder},     {"registry.db", Thing::LinkToFifo},
      {"registry.db-wal", Thing::Folder},       {"registry.db-wal", Thing::Fifo},
      {"registry.db-wal", Thing::DanglingLink}, {"registry.db-shm", Thing::Fifo},
      {"registry.db-shm", Thing::Folder},       {"registry.db-shm", Thing::LinkToFolder},
      {"registry.db", Thing::LinkToFile},       {"registry.db-wal", Thing::LinkToFile},
      {"registry.db-shm", Thing::LinkToFile},
  };
  for (const auto& [name, thing] : cases) {
    SCOPED_TRACE(std::string(name) + " as a " + name_of(thing));
    desktest::Desk first;
    testutil::TempDir folder, scratch;
    first.add_volume(folder.path());
    const fs::path at = first.data_dir / name;
    const bool main_file = std::string(name) == "registry.db";
    if (main_file) remove_sqlite_bundle(at);
    fs::remove(at);
    const Made made(thing, at, scratch.path());

    desktop::App app;
    app.set_data_dir(first.data_dir);
    auto state = setup_app_state(app);
    ASSERT_TRUE(state.has_value()) << state.error();
    const auto aside = set_aside_beside(first.data_dir, name);
    ASSERT_EQ(aside.size(), 1u);
    made.expect_kept_at(aside[0]);
    ASSERT_EQ((*state)->notices.size(), 1u);
    const auto volumes = util::json::parse(desktest::call_on(app, "volumes_list").text);
    if (main_file) {
      EXPECT_EQ((*state)->notices[0].title, kRegistrySetAsideTitle);
      EXPECT_EQ((*state)->notices[0].body, registry_set_aside_text(aside[0].string()));
      EXPECT_TRUE(is_existing_regular_file(at));
      EXPECT_EQ(volumes.size(), 0u);
    } else {
      EXPECT_EQ((*state)->notices[0].title, kRegistryCompanionSetAsideTitle);
      EXPECT_EQ((*state)->notices[0].body, registry_companion_set_aside_text(name, aside[0].string()));
      EXPECT_EQ(volumes.size(), 1u);
    }
    testutil::TempDir another;
    EXPECT_TRUE(desktest::call_on(app, "volume_add", {{"path", another.path()}}).ok);
    made.expect_target_untouched();
  }
}

// A registry behind a link (to a copy elsewhere, or to where a tool moved it) is no file of the data
// folder: it is set aside like anything else standing there, and what the link leads to is never
// opened or written.
TEST(DamagedFiles, ARegistryBehindALinkIsSetAsideAndItsTargetNeverWritten) {
  desktest::Desk first;
  testutil::TempDir folder, elsewhere;
  first.add_volume(folder.path());
  const fs::path registry = first.data_dir / "registry.db";
  const fs::path moved = fs::path(elsewhere.path()) / "registry.db";
  fs::rename(registry, moved);
  const std::string before = bytes_of(moved);
  fs::create_symlink(moved, registry);

  desktop::App app;
  app.set_data_dir(first.data_dir);
  auto state = setup_app_state(app);
  ASSERT_TRUE(state.has_value()) << state.error();
  const auto aside = set_aside_beside(first.data_dir, "registry.db");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::read_symlink(aside[0]), moved);
  ASSERT_EQ((*state)->notices.size(), 1u);
  EXPECT_EQ((*state)->notices[0].body, registry_set_aside_text(aside[0].string()));
  EXPECT_TRUE(is_existing_regular_file(registry));
  EXPECT_EQ(desktest::call_on(app, "volumes_list").text, "[]");
  EXPECT_TRUE(desktest::call_on(app, "volume_add", {{"path", folder.path()}}).ok);
  EXPECT_EQ(bytes_of(moved), before);
  EXPECT_FALSE(fs::exists(moved.string() + "-wal"));
}

// A registry of no bytes (a start that ended while it made the file, a tool that emptied it) would read
// as a new one, every folder gone without a word: it is set aside and the start says so.
TEST(DamagedFiles, AnEmptyRegistryIsSetAsideAndTheStartSaysSo) {
  desktest::Desk first;
  testutil::TempDir folder;
  first.add_volume(folder.path());
  const fs::path registry = first.data_dir / "registry.db";
  remove_sqlite_bundle(registry);
  std::ofstream(registry).close();

  desktop::App app;
  app.set_data_dir(first.data_dir);
  auto state = setup_app_state(app);
  ASSERT_TRUE(state.has_value()) << state.error();
  const auto aside = set_aside_beside(first.data_dir, "registry.db");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::file_size(aside[0]), 0u);
  ASSERT_EQ((*state)->notices.size(), 1u);
  EXPECT_EQ((*state)->notices[0].title, kRegistrySetAsideTitle);
  EXPECT_EQ((*state)->notices[0].body, registry_set_aside_text(aside[0].string()));
  EXPECT_TRUE(desktest::call_on(app, "volume_add", {{"path", folder.path()}}).ok);
}

// An index file behind a link is no index of the data folder: start-up sets the link aside and says
// so, a read never opens what it leads to, and a rescan writes a file of its own in its place.
TEST(DamagedFiles, AnIndexBehindALinkIsSetAsideAndItsTargetNeverOpened) {
  desktest::Desk first;
  testutil::TempDir folder, elsewhere;
  write(fs::path(folder.path()) / "a.txt", "alpha");
  const auto volume = first.add_volume(folder.path());
  first.scan(volume);
  close_query_cache();
  const fs::path index = first.state->layout.volume_index_path(volume);
  const fs::path moved = fs::path(elsewhere.path()) / "index.db";
  fs::rename(index, moved);
  const std::string before = bytes_of(moved);
  fs::create_symlink(moved, index);
  // While the app runs: a read answers as for a folder without an index.
  EXPECT_EQ(first.call("query_children", {{"volumeId", volume}}).text, kNoIndexMessage);
  EXPECT_EQ(util::json::parse(first.call("volumes_list").text)[0]["has_index"], false);

  desktop::App app;
  app.set_data_dir(first.data_dir);
  auto state = setup_app_state(app);
  ASSERT_TRUE(state.has_value()) << state.error();
  const auto aside = set_aside_beside(index.parent_path(), index.filename().string());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::read_symlink(aside[0]), moved);
  ASSERT_EQ((*state)->notices.size(), 1u);
  EXPECT_EQ((*state)->notices[0].body, index_set_aside_text(aside[0].string()));
  EXPECT_EQ(desktest::call_on(app, "query_children", {{"volumeId", volume}}).text, kNoIndexMessage);
  EXPECT_EQ(bytes_of(moved), before);
  EXPECT_FALSE(fs::exists(moved.string() + "-wal"));
}

// A data folder reached through a link (a linked home or share folder) is the user's choice: the app
// starts there and works on the folder the link leads to.
TEST(DataLayout, ADataFolderReachedThroughALinkWorks) {
  testutil::TempDir tmp, folder;
  write(fs::path(folder.path()) / "a.txt", "alpha");
  const fs::path real = fs::path(tmp.path()) / "real-data";
  const fs::path linked = fs::path(tmp.path()) / "linked-data";
  fs::create_directories(real);
  fs::create_directory_symlink(real, linked);
  desktest::EventLog events;
  desktop::App app;
  app.set_data_dir(linked);
  app.set_emitter(events.emitter());
  auto state = setup_app_state(app);
  ASSERT_TRUE(state.has_value()) << state.error();
  if ((*state)->start_clean_up.valid()) (*state)->start_clean_up.wait();
  EXPECT_TRUE((*state)->notices.empty());
  const auto added = desktest::call_on(app, "volume_add", {{"path", folder.path()}});
  ASSERT_TRUE(added.ok) << added.text;
  const auto volume = util::json::parse(added.text)["id"].get<std::int64_t>();
  const auto job = desktest::call_on(app, "scan_start", {{"volumeId", volume}});
  ASSERT_TRUE(job.ok) << job.text;
  const auto fin = events.scan_finished(util::json::parse(job.text).get<std::string>()).payload;
  EXPECT_EQ(fin["failed"], false) << fin;
  EXPECT_TRUE(desktest::call_on(app, "query_children", {{"volumeId", volume}}).ok);
  EXPECT_TRUE(is_existing_regular_file(real / "registry.db"));
  EXPECT_TRUE(is_existing_regular_file(real / "indexes" / (std::to_string(volume) + ".db")));
  close_query_cache();
}

// A registry that became a link leading nowhere while a rescan ran: the scan creates nothing where the
// link leads (that file was read as the registry by the next start, every folder gone without a
// word), and the next start sets the link aside and says so.
TEST(DamagedFiles, ARegistryThatBecomesADanglingLinkDuringARescanIsNeverWrittenThrough) {
  desktest::Desk d;
  testutil::TempDir elsewhere;
  const fs::path root = fs::path(d.tmp.path()) / "v";
  for (int dir = 0; dir < 30; ++dir)
    for (int f = 0; f < 100; ++f) write(root / ("d" + std::to_string(dir)) / (std::to_string(f) + ".txt"), "x");
  const auto volume = d.add_volume(root.string());
  ASSERT_EQ(d.scan(volume)["failed"], false);

  d.events.hold_at(
      [](const desktest::Event& e) { return desktest::EventLog::stored_a_batch(e, e.payload.value("job_id", "")); });
  const std::string job = d.ok("scan_start", {{"volumeId", volume}});
  d.events.wait_for([&](const desktest::Event& e) { return desktest::EventLog::stored_a_batch(e, job); });
  const fs::path registry = d.data_dir / "registry.db";
  const fs::path target = fs::path(elsewhere.path()) / "registry.db";
  remove_sqlite_bundle(registry);
  fs::create_symlink(target, registry);
  d.events.release();
  d.events.scan_finished(job);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + "-wal")));

  desktop::App app;
  app.set_data_dir(d.data_dir);
  auto state = setup_app_state(app);
  ASSERT_TRUE(state.has_value()) << state.error();
  const auto aside = set_aside_beside(d.data_dir, "registry.db");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::read_symlink(aside[0]), target);
  ASSERT_EQ((*state)->notices.size(), 1u);
  EXPECT_EQ((*state)->notices[0].body, registry_set_aside_text(aside[0].string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  close_query_cache();
}

namespace {

// Overwrites every page of a database file behind its first (the header and the schema stay sound).
void garbage_behind_the_header(const fs::path& db) {
  const auto size = fs::file_size(db);
  ASSERT_GT(size, 8192u);
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(4096);
  f << std::string(size - 4096, '\xA5');
}

// A scanned folder whose index files are closed, as a later start or read finds them.
struct Scanned {
  desktest::Desk desk;
  testutil::TempDir folder;
  std::int64_t volume = 0;
  fs::path index;
  explicit Scanned(const std::string& prefix = "file-") {
    for (int i = 0; i < 300; ++i) write(fs::path(folder.path()) / (prefix + std::to_string(i)), "x");
    write(fs::path(folder.path()) / "twin-a", "same bytes");
    write(fs::path(folder.path()) / "twin-b", "same bytes");
    volume = desk.add_volume(folder.path());
    desk.scan(volume);
    index = desk.state->layout.volume_index_path(volume);
    close_query_cache();
  }
};

}  // namespace

// Garbage pages behind a sound header pass every start-up check; the first read that meets them
// says so in the page's words, and the file is set aside as it was, never deleted.
TEST(DamagedFiles, AReadThatMeetsADamagedIndexSetsItAsideAndSaysSo) {
  const std::vector<std::pair<std::string, util::json>> reads = {
      {"query_children", {}},
      {"query_search", {{"q", "file-1"}}},
      {"dup_list", {}},
  };
  for (const auto& [command, extra] : reads) {
    SCOPED_TRACE(command);
    Scanned s;
    garbage_behind_the_header(s.index);
    const std::string damaged = bytes_of(s.index);
    util::json args = extra;
    args["volumeId"] = s.volume;
    const auto r = s.desk.call(command, args);
    EXPECT_FALSE(r.ok);
    const auto aside = set_aside_beside(s.index.parent_path(), s.index.filename().string());
    ASSERT_EQ(aside.size(), 1u) << r.text;
    EXPECT_EQ(r.text, index_damaged_text(aside[0].string()));
    EXPECT_EQ(bytes_of(aside[0]), damaged);
    // The folder now reads as not scanned; a later read (the first may have been one that shows no
    // error) is told the same, until a rescan makes the index anew.
    EXPECT_EQ(util::json::parse(s.desk.call("volumes_list").text)[0]["has_index"], false);
    EXPECT_EQ(s.desk.call(command, args).text, index_damaged_text(aside[0].string()));
    s.desk.scan(s.volume);
    EXPECT_TRUE(s.desk.call(command, args).ok);
    close_query_cache();
  }
}

// A rescan asked for before any read met the damage keeps the damaged file too.
TEST(DamagedFiles, ARescanKeepsADamagedIndexAside) {
  Scanned s;
  garbage_behind_the_header(s.index);
  const std::string damaged = bytes_of(s.index);
  s.desk.scan(s.volume);
  const auto aside = set_aside_beside(s.index.parent_path(), s.index.filename().string());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(bytes_of(aside[0]), damaged);
  EXPECT_TRUE(s.desk.call("query_children", {{"volumeId", s.volume}}).ok);
  close_query_cache();
}

// After the registry was set aside the first folder added gets id 1 again. What the old folder 1
// left is never shown to it: its tree, its search, its duplicate groups.
TEST(DamagedFiles, AFolderAddedToARegistryMadeAnewIsNeverShownAnotherFoldersIndex) {
  Scanned old("old-");
  ASSERT_EQ(old.volume, 1);
  fs::resize_file(old.desk.state->layout.registry_path, 4096 + 100);

  desktop::App app;
  app.set_data_dir(old.desk.data_dir);
  auto state = setup_app_state(app);
  ASSERT_TRUE(state.has_value()) << state.error();
  testutil::TempDir mine;
  write(fs::path(mine.path()) / "mine.txt", "mine");
  const auto added = util::json::parse(desktest::call_on(app, "volume_add", {{"path", mine.path()}}).text);
  ASSERT_EQ(added["id"], 1);
  EXPECT_EQ(added["has_index"], false);
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, util::json>>{{"query_children", {{"volumeId", 1}}},
                                                       {"query_search", {{"volumeId", 1}, {"q", "old-"}}},
                                                       {"dup_list", {{"volumeId", 1}}}}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(desktest::call_on(app, command, args).text, kNoIndexMessage);
  }
  // Kept aside, whole.
  const auto aside = set_aside_beside(old.index.parent_path(), old.index.filename().string());
  ASSERT_EQ(aside.size(), 1u);
  auto kept = core::Db::open_read_only(aside[0]);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->get_volume(1)->root_path, fs::canonical(old.folder.path()).string());
  close_query_cache();
}

// An index whose own row names another root is not read, however it came under the id (copied, or
// left while a registry was being made anew in another run): the folder reads as not scanned.
TEST(DamagedFiles, AnIndexWhoseRowNamesAnotherRootIsNeverRead) {
  desktest::Desk desk;
  testutil::TempDir a, b;
  write(fs::path(a.path()) / "a-secret.txt", "a");
  write(fs::path(b.path()) / "b.txt", "b");
  const auto va = desk.add_volume(a.path()), vb = desk.add_volume(b.path());
  desk.scan(va);
  desk.scan(vb);
  // Both read once as their own folders' indexes, so a switch back may remember that.
  EXPECT_TRUE(desk.call("query_children", {{"volumeId", vb}}).ok);
  EXPECT_TRUE(desk.call("query_children", {{"volumeId", va}}).ok);
  close_query_cache();
  const fs::path index_a = desk.state->layout.volume_index_path(va), index_b = desk.state->layout.volume_index_path(vb);
  fs::copy_file(index_a, index_b, fs::copy_options::overwrite_existing);
  // The copy still names volume a's id; its row is made to name b's id with a's root.
  {
    auto db = core::Db::open(index_b);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys = OFF; UPDATE volumes SET id = " + std::to_string(vb) +
                         "; UPDATE nodes SET volume_id = " + std::to_string(vb) + ";"));
  }
  EXPECT_EQ(desk.call("query_search", {{"volumeId", vb}, {"q", "secret"}}).text, kNoIndexMessage);
  EXPECT_EQ(desk.call("query_children", {{"volumeId", vb}}).text, kNoIndexMessage);
  EXPECT_EQ(set_aside_beside(index_b.parent_path(), index_b.filename().string()).size(), 1u);
  EXPECT_TRUE(desk.call("query_children", {{"volumeId", va}}).ok);
  close_query_cache();
}

TEST(DataLayout, ScanFilesLeftByAProcessThatEndedMidScanGoAtStartAndNothingElse) {
  Layout l;
  const fs::path indexes = l.layout.data_dir / "indexes";
  const std::vector<std::string> left = {"3.db.scan", "3.db.scan-wal", "3.db.scan-shm", "3.db.scan-journal",
                                         "12.db.scan"};
  const std::vector<std::string> kept = {"3.db.damaged-20260101T000000Z", "notes.scan", "3.db.scan.old"};
  for (const auto& name : left) write(indexes / name, "x");
  for (const auto& name : kept) write(indexes / name, "");
  fs::create_directories(indexes / "7.db.scan");  // not a file: never deleted

  ASSERT_TRUE(init_registry(l.layout.data_dir).has_value());
  for (const auto& name : left) EXPECT_FALSE(fs::exists(indexes / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(indexes / name)) << name;
  EXPECT_TRUE(fs::is_directory(indexes / "7.db.scan"));
}
