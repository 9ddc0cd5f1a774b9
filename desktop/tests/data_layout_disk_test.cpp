// The data folder on a disk that takes no writes (full, or read-only) and damaged files in it. The
// folder is a small tmpfs of its own (mounting needs root, so the disk cases are skipped elsewhere).
// Each case starts the desktop core once to fill the folder, then again as the next start would.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "desktop/app/texts.hpp"
#include "desktop/assistant/tool_runner.hpp"
#include "desktop/assistant/ui_context.hpp"
#include "desktop/indexes/query_cache.hpp"
#include "desktop/telemetry/telemetry.hpp"
#include "desktop/tests/assistant_fixture.hpp"

namespace fs = std::filesystem;
using desktest::json;

namespace {

class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& where) : where_(where) {
    fs::create_directories(where);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=2m,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Writes one file until the disk refuses another byte.
  void fill() {
    std::ofstream out(where_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  void free_space() { fs::remove(where_ / "filler"); }
  // A job thread of the run before may still be closing its files (the kernel refuses with EBUSY
  // while a file is open for writing).
  bool make_read_only() {
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (::mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=2m,mode=0700") == 0) return true;
      if (errno != EBUSY) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  fs::path where_;
  bool mounted_ = false;
};

// A start of the desktop core on a data folder, as one run of the application.
struct Restart {
  explicit Restart(const fs::path& data_dir) {
    app.set_data_dir(data_dir);
    app.set_emitter(events.emitter());
    auto s = desktop::setup_app_state(app);
    started = s.has_value();
    EXPECT_TRUE(started) << s.error();
    if (started) state = *s;
  }
  // Its jobs report into this run's event log: they end before it goes.
  ~Restart() {
    events.release();
    EXPECT_TRUE(desktop::end_app_work(app, std::chrono::seconds(120))) << "a job never ended";
  }
  desktest::Reply call(const std::string& name, const json& args = json::object()) {
    return desktest::call_on(app, name, args);
  }
  json ok(const std::string& name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.text;
    return r.ok ? r.value() : json();
  }
  desktest::EventLog events;
  desktop::App app;
  std::shared_ptr<desktop::AppState> state;
  bool started = false;
};

// What the first run leaves: a scanned volume and an approved draft that trashes one of its files.
struct Filled {
  std::int64_t volume = 0;
  std::string draft;
  fs::path victim;
};

Filled fill_data_folder(const fs::path& data_dir, const fs::path& folder) {
  Restart first(data_dir);
  desktest::write(folder / "keep.txt", "keep");
  desktest::write(folder / "sub" / "victim.txt", "victim");
  Filled f;
  f.victim = folder / "sub" / "victim.txt";
  f.volume = first.ok("volume_add", {{"path", folder.string()}})["id"];
  const std::string job = first.ok("scan_start", {{"volumeId", f.volume}});
  first.events.scan_finished(job);
  f.draft =
      first.ok("draft_create",
               {{"actions", json::array({{{"kind", "trash"}, {"path", f.victim.string()}, {"bytes", 6}}})}})["id"];
  first.ok("draft_approve", {{"id", f.draft}});
  // The application closes its read connection when it ends; the next start opens its own.
  desktop::close_query_cache();
  return f;
}

void expect_listings_answer(Restart& r, const Filled& f) {
  const json volumes = json::parse(r.call("volumes_list").text);
  ASSERT_EQ(volumes.size(), 1u) << volumes;
  EXPECT_EQ(volumes[0]["id"], f.volume);
  EXPECT_EQ(volumes[0]["has_index"], true);
  const auto drafts = r.call("draft_list");
  ASSERT_TRUE(drafts.ok) << drafts.text;
  EXPECT_EQ(json::parse(drafts.text).size(), 1u);
  EXPECT_TRUE(r.call("draft_get", {{"id", f.draft}}).ok);
  const auto children = r.call("query_children", {{"volumeId", f.volume}});
  ASSERT_TRUE(children.ok) << children.text;
  EXPECT_EQ(json::parse(children.text)["rows"].size(), 2u);
  const auto search = r.call("query_search", {{"volumeId", f.volume}, {"q", "victim"}});
  ASSERT_TRUE(search.ok) << search.text;
  EXPECT_EQ(json::parse(search.text).size(), 1u);
  EXPECT_TRUE(r.call("dup_list", {{"volumeId", f.volume}}).ok);
}

// Every write answers the page's words for the disk, and nothing on the disk or in the drafts moved.
void expect_writes_refused(Restart& r, const Filled& f, const fs::path& another_folder, const std::string& words) {
  fs::create_directories(another_folder);
  const json trash_it = json::array({{{"kind", "trash"}, {"path", f.victim.string()}, {"bytes", 6}}});
  const std::vector<std::pair<std::string, json>> writes = {
      {"volume_add", {{"path", another_folder.string()}}},
      {"draft_create", {{"actions", trash_it}}},
      {"draft_reject", {{"id", f.draft}}},
      {"draft_apply", {{"id", f.draft}}},
      {"volume_remove", {{"id", f.volume}}},
      {"scan_start", {{"volumeId", f.volume}}},
      {"hash_start", {{"volumeId", f.volume}, {"minSize", 1}}},
  };
  for (const auto& [name, args] : writes) {
    SCOPED_TRACE(name);
    const auto r2 = r.call(name, args);
    EXPECT_FALSE(r2.ok);
    EXPECT_EQ(r2.text, words);
  }
  EXPECT_TRUE(fs::exists(f.victim));
  EXPECT_EQ(json::parse(r.call("draft_get", {{"id", f.draft}}).text)["status"], "approved");
  const json volumes = json::parse(r.call("volumes_list").text);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0]["has_index"], true);  // neither the removal nor the rescan took the index
}

std::vector<std::string> notice_ids(const Restart& r) {
  std::vector<std::string> ids;
  for (const auto& n : r.state->notices) ids.push_back(n.id);
  return ids;
}

}  // namespace

TEST(DataFolderOnAFullDisk, StartsListsEverythingAndRefusesWritesInThePagesWords) {
  testutil::TempDir tmp;
  const fs::path data_home = fs::path(tmp.path()) / "disk";
  SmallDisk disk(data_home);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  testutil::TempDir folder;
  const fs::path data_dir = data_home / "com.corbelian.varnholme";
  const Filled filled = fill_data_folder(data_dir, folder.path());
  disk.fill();

  Restart r(data_dir);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(notice_ids(r), std::vector<std::string>{"data-disk-full"});
  const auto notices = json::parse(r.call("app_notices").text);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["title"], desktop::kDiskFullNoticeTitle);
  EXPECT_EQ(notices[0]["body"], desktop::disk_full_notice_text(data_dir.string()));
  expect_listings_answer(r, filled);
  expect_writes_refused(r, filled, fs::path(folder.path()) / "another", desktop::kDiskFullMessage);
  // The assistant proposing a draft meets the same disk, in the same words.
  desktop::assistant::UiContextState ui;
  desktop::assistant::ToolContext ctx{r.app, *r.state, ui, std::nullopt, std::nullopt};
  const json trash_it = json::array({{{"kind", "trash"}, {"path", filled.victim.string()}, {"bytes", 6}}});
  const auto proposed =
      desktop::assistant::run_tool(llm::ToolCall{"c1", "propose_draft", {{"actions", trash_it}}}, ctx);
  ASSERT_FALSE(proposed.has_value());
  EXPECT_EQ(proposed.error(), desktop::kDiskFullMessage);

  // Room again: the same process writes, and the approved draft moves its file to the Trash.
  disk.free_space();
  desktop::close_query_cache();
  EXPECT_TRUE(r.call("volume_add", {{"path", (fs::path(folder.path()) / "another").string()}}).ok);
  const auto applied = r.call("draft_apply", {{"id", filled.draft}});
  ASSERT_TRUE(applied.ok) << applied.text;
  EXPECT_FALSE(fs::exists(filled.victim));
  desktop::close_query_cache();
}

TEST(DataFolderOnAFullDisk, AFirstStartWithNoRegistryListsNothingAndRefusesWrites) {
  testutil::TempDir tmp;
  const fs::path data_home = fs::path(tmp.path()) / "disk";
  SmallDisk disk(data_home);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  testutil::TempDir folder;
  disk.fill();
  Restart r(data_home / "com.corbelian.varnholme");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.call("volumes_list").text, "[]");
  EXPECT_EQ(r.call("draft_list").text, "[]");
  EXPECT_EQ(r.call("volume_add", {{"path", folder.path()}}).text, desktop::kDiskFullMessage);
}

TEST(DataFolderOnAReadOnlyDisk, StartsListsEverythingAndRefusesWritesInThePagesWords) {
  testutil::TempDir tmp;
  const fs::path data_home = fs::path(tmp.path()) / "disk";
  SmallDisk disk(data_home);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  testutil::TempDir folder;
  const fs::path data_dir = data_home / "com.corbelian.varnholme";
  const Filled filled = fill_data_folder(data_dir, folder.path());
  ASSERT_TRUE(disk.make_read_only());

  Restart r(data_dir);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(notice_ids(r), std::vector<std::string>{"data-disk-read-only"});
  expect_listings_answer(r, filled);
  expect_writes_refused(r, filled, fs::path(folder.path()) / "another", desktop::kReadOnlyDiskMessage);
  desktop::close_query_cache();
}

// The two settings the page saves as files of their own meet the disk as the database writes do: in
// the page's words, and the file stored before stays as it was (never cut short by the failed save).
TEST(SettingsOnADiskTakingNoWrites, AreRefusedInThePagesWordsAndTheStoredOnesStay) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  desktest::clear_model_env();
  enum class Block { Full, ReadOnly };
  const struct {
    Block block;
    const char* words;
  } cases[] = {{Block::Full, desktop::kDiskFullMessage}, {Block::ReadOnly, desktop::kReadOnlyDiskMessage}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    testutil::TempDir tmp;
    const fs::path data_home = fs::path(tmp.path()) / "disk";
    SmallDisk disk(data_home);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const fs::path data_dir = data_home / "com.corbelian.varnholme";
    const json settings = {{"baseUrl", "http://127.0.0.1:11434"}, {"model", "first-model"}, {"apiKey", nullptr}};
    {
      Restart first(data_dir);
      first.app.manage(desktop::telemetry::Telemetry::create(data_dir));
      first.ok("usage_settings_set", {{"enabled", false}});
      first.ok("ai_settings_set", settings);
    }
    const std::string usage_before = desktest::read_file(data_dir / "usage.json");
    const std::string ai_before = desktest::read_file(data_dir / "ai_settings.json");
    if (c.block == Block::Full)
      disk.fill();
    else
      ASSERT_TRUE(disk.make_read_only());

    Restart r(data_dir);
    r.app.manage(desktop::telemetry::Telemetry::create(data_dir));
    const auto usage = r.call("usage_settings_set", {{"enabled", true}});
    EXPECT_FALSE(usage.ok);
    EXPECT_EQ(usage.text, c.words);
    EXPECT_EQ(r.call("usage_settings_get").text, R"({"enabled":false})");
    json changed = settings;
    changed["model"] = "second-model";
    const auto ai = r.call("ai_settings_set", changed);
    EXPECT_FALSE(ai.ok);
    EXPECT_EQ(ai.text, c.words);
    EXPECT_EQ(desktest::read_file(data_dir / "usage.json"), usage_before);
    EXPECT_EQ(desktest::read_file(data_dir / "ai_settings.json"), ai_before);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(data_dir))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) left.push_back(e.path().string());
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// A registry that cannot be read on a disk that takes no change: it cannot be set aside, so it stays
// where it is, unread (a FIFO never opened), and the app starts with an empty registry it only reads
// and says so.
TEST(DataFolderOnAReadOnlyDisk, ARegistryThatCannotBeReadNorSetAsideStaysAndTheAppStartsEmpty) {
  enum class Damage { CutShort, GarbagePages, Folder, Fifo };
  const struct {
    Damage damage;
    const char* name;
  } cases[] = {{Damage::CutShort, "cut short"},
               {Damage::GarbagePages, "garbage behind its header"},
               {Damage::Folder, "a folder"},
               {Damage::Fifo, "a FIFO"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    const fs::path data_home = fs::path(tmp.path()) / "disk";
    SmallDisk disk(data_home);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    testutil::TempDir folder;
    const fs::path data_dir = data_home / "com.corbelian.varnholme";
    fill_data_folder(data_dir, folder.path());
    const fs::path registry = data_dir / "registry.db";
    int fifo = -1;
    switch (c.damage) {
      case Damage::CutShort:
        fs::resize_file(registry, 4096 + 100);
        break;
      case Damage::GarbagePages: {
        // The header stays sound; every page behind it is overwritten.
        std::fstream f(registry, std::ios::in | std::ios::out | std::ios::binary);
        const auto size = fs::file_size(registry);
        f.seekp(4096);
        f << std::string(size - 4096, '\xA5');
        break;
      }
      case Damage::Folder:
        fs::remove(registry);
        desktest::write(registry / "inside.txt", "someone's file");
        break;
      case Damage::Fifo:
        fs::remove(registry);
        ASSERT_EQ(::mkfifo(registry.c_str(), 0600), 0);
        fifo = ::open(registry.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_EQ(::write(fifo, "unread", 6), 6);
        break;
    }
    const auto before = fs::symlink_status(registry).type();
    ASSERT_TRUE(disk.make_read_only());

    Restart r(data_dir);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(notice_ids(r), (std::vector<std::string>{"registry-unreadable", "data-disk-read-only"}));
    EXPECT_EQ(r.state->notices[0].body, desktop::registry_unreadable_text(registry.string()));
    EXPECT_EQ(r.call("volumes_list").text, "[]");
    EXPECT_EQ(r.call("draft_list").text, "[]");
    EXPECT_EQ(r.call("volume_add", {{"path", folder.path()}}).text, desktop::kReadOnlyDiskMessage);
    EXPECT_EQ(fs::symlink_status(registry).type(), before);
    if (fifo >= 0) {
      char got[16] = {};
      EXPECT_EQ(::read(fifo, got, sizeof got), 6) << "someone read the FIFO";
      ::close(fifo);
    }
    desktop::close_query_cache();
  }
}
