// After a trash, no duplicate list may still offer the trashed file: nested volumes, files reached
// through folder links, and a hash run that holds the volume while the draft is applied. The real
// dispatcher, the real engine and the real GIO Trash, under a throw-away HOME.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/apply/index_owed.hpp"
#include "core/apply/step_hook.hpp"
#include "core/tests/throwaway_home.hpp"
#include "desktop/commands/draft_commands.hpp"
#include "desktop/indexes/query_cache.hpp"
#include "desktop/indexes/volume_lock.hpp"
#include "desktop/tests/desk_fixture.hpp"

using desktest::Desk;
using desktest::Event;
using desktest::json;
using desktest::write;
namespace fs = std::filesystem;

namespace {

// Scans the volume, hashes it and waits for both.
void scan_and_hash(Desk& d, std::int64_t id, const json& scan_args = json::object()) {
  ASSERT_EQ(d.scan(id, scan_args)["cancelled"], false);
  ASSERT_EQ(d.wait_job(d.ok("hash_start", {{"volumeId", id}, {"minSize", 1}}))["state"], "done");
}

// Every duplicate group of the volume as its sorted file paths.
std::vector<std::vector<std::string>> groups_of(Desk& d, std::int64_t id) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : d.ok("dup_list", {{"volumeId", id}})) {
    std::vector<std::string> paths;
    for (const auto& f : d.ok("dup_group_files", {{"volumeId", id}, {"groupId", g["id"]}})) paths.push_back(f["path"]);
    std::sort(paths.begin(), paths.end());
    out.push_back(paths);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void trash(Desk& d, const std::vector<fs::path>& paths) {
  json actions = json::array();
  for (const auto& p : paths) actions.push_back({{"kind", "trash"}, {"path", p.string()}, {"bytes", 1}});
  const std::string id = d.ok("draft_create", {{"actions", actions}})["id"];
  d.ok("draft_approve", {{"id", id}});
  ASSERT_EQ(d.ok("draft_apply", {{"id", id}})["ok"], true);
  for (const auto& p : paths) ASSERT_FALSE(fs::exists(fs::symlink_status(p))) << p;
}

}  // namespace

TEST(TrashCleanUp, EveryVolumeThatHoldsTheFileForgetsIt) {
  Desk d;
  const fs::path x = fs::path(d.tmp.path()) / "x";
  const std::string same(500, 's');
  write(x / "x1", same);
  write(x / "inner" / "x2", same);
  write(x / "inner" / "x3", same);
  const auto outer = d.add_volume(x.string());
  const auto inner = d.add_volume((x / "inner").string());
  scan_and_hash(d, outer);
  scan_and_hash(d, inner);
  ASSERT_EQ(groups_of(d, inner).size(), 1u);

  trash(d, {x / "inner" / "x2"});
  using Groups = std::vector<std::vector<std::string>>;
  EXPECT_EQ(groups_of(d, outer), (Groups{{(x / "inner" / "x3").string(), (x / "x1").string()}}));
  EXPECT_EQ(groups_of(d, inner), Groups{});
  EXPECT_EQ(d.ok("query_search", {{"volumeId", inner}, {"q", "x2"}}), json::array());
}

// root/alink -> z/deep/a. The scan stores the file z/deep/a/x1 under its own name only (a link is never
// entered); trashing it by either name leaves no group that still offers it.
TEST(TrashCleanUp, AFileReachedThroughAFolderLinkLeavesTheGroupByEveryName) {
  struct Case {
    const char* name;
    const char* target;   // the linked folder
    const char* trashed;  // the name the draft uses
    bool include_hidden;
    const char* offered;  // the name the group gives the linked file
  } cases[] = {
      {"named where it lies, trashed there", "z/deep/a", "z/deep/a/x1", true, "z/deep/a/x1"},
      {"named where it lies, trashed through the link", "z/deep/a", "alink/x1", true, "z/deep/a/x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    const fs::path root = fs::path(d.tmp.path()) / "root";
    const std::string same(700, 'q');
    write(root / c.target / "x1", same);
    write(root / "b" / "x2", same);
    fs::create_directory_symlink(c.target, root / "alink");
    const auto id = d.add_volume(root.string());
    scan_and_hash(d, id, {{"includeHidden", c.include_hidden}});
    using Groups = std::vector<std::vector<std::string>>;
    std::vector<std::string> group = {(root / c.offered).string(), (root / "b/x2").string()};
    std::sort(group.begin(), group.end());
    ASSERT_EQ(groups_of(d, id), Groups{group});

    trash(d, {root / c.trashed});
    EXPECT_EQ(groups_of(d, id), Groups{}) << "the last copy, b/x2, is still offered with a trashed one";
    EXPECT_TRUE(fs::exists(root / "b/x2"));
  }
}

// The draft is applied while a hash run holds the volume; what the run stores afterwards must not
// bring the trashed copy back.
TEST(TrashCleanUp, ATrashWhileAHashRunHoldsTheVolumeIsCleanedWhenItLetsGo) {
  Desk d;
  const fs::path root = fs::path(d.tmp.path()) / "v";
  write(root / "a" / "A", std::string(300, 'a'));
  write(root / "b" / "B", std::string(300, 'a'));
  write(root / "c" / "C", std::string(900, 'c'));
  write(root / "d" / "D", std::string(900, 'c'));
  const auto id = d.add_volume(root.string());
  ASSERT_EQ(d.scan(id)["cancelled"], false);

  // Buckets go by size: A and B are stored before the run reaches C and D, where it is held.
  d.events.hold_at([](const Event& e) {
    return e.name == "job_progress" && e.payload["message"].is_string() &&
           e.payload["message"].get<std::string>().starts_with("hashed c/");
  });
  const std::string hash = d.ok("hash_start", {{"volumeId", id}, {"minSize", 1}});
  d.events.wait_for([&](const Event& e) {
    return e.name == "job_progress" && e.payload["job_id"] == hash && e.payload["message"] == "hashed c/C";
  });
  trash(d, {root / "b" / "B"});
  d.events.release();
  ASSERT_EQ(d.wait_job(hash)["state"], "done");
  using Groups = std::vector<std::vector<std::string>>;
  EXPECT_EQ(groups_of(d, id), (Groups{{(root / "c/C").string(), (root / "d/D").string()}}));
  for (const auto& row : d.ok("query_search", {{"volumeId", id}, {"q", "B"}})) EXPECT_NE(row["path"], "b/B");
}

namespace {

// The step of the application at which the child process kills itself, and at which time it is reached.
const char* g_kill_step = nullptr;
int g_kill_at = 0;

void kill_at_step(const char* step) {
  if (std::strcmp(step, g_kill_step) == 0 && --g_kill_at == 0) ::kill(::getpid(), SIGKILL);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A real process applying a three-file draft is killed at a point inside it. Right afterwards no file is
// lost (each is where it was or in the Trash), every file in the Trash has left the duplicate lists
// except the one whose clean-up the kill cut off; after the next start nothing trashed is listed and no
// info file without its item is left; applying again finishes the draft without trashing anything twice.
TEST(KilledDuringApply, NothingIsLostAndTheNextStartFinishesTheIndex) {
  struct Case {
    const char* step;
    int at;                    // the how-manieth time the step is reached
    std::size_t trashed;       // files in the Trash when the process dies
    std::size_t still_listed;  // of those, still in the duplicate lists right afterwards
  };
  const Case cases[] = {
      {"info-written", 1, 0, 0},  {"info-written", 3, 2, 0},  {"action-done", 1, 1, 1},  {"action-done", 2, 2, 1},
      {"action-logged", 1, 1, 1}, {"action-logged", 3, 3, 1}, {"index-synced", 1, 1, 0}, {"index-synced", 2, 2, 0},
  };
  const std::string trash_dir = testutil::home_trash();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " #" + std::to_string(c.at));
    fs::remove_all(trash_dir);
    Desk d;
    const fs::path root = fs::path(d.tmp.path()) / "root";
    const std::string same(700, 'k');
    for (const char* f : {"k0", "k1", "k2", "k3"}) write(root / f, same);
    const auto id = d.add_volume(root.string());
    scan_and_hash(d, id);
    ASSERT_EQ(groups_of(d, id).size(), 1u);
    json actions = json::array();
    for (const char* f : {"k1", "k2", "k3"})
      actions.push_back({{"kind", "trash"}, {"path", (root / f).string()}, {"bytes", 700}});
    const std::string draft = d.ok("draft_create", {{"actions", actions}})["id"];
    d.ok("draft_approve", {{"id", draft}});
    // The hash job lets go of the index just after its status says done; the child must not inherit a
    // held lock.
    const auto index_path = d.state->layout.volume_index_path(id);
    for (int i = 0; i < 1000 && !desktop::VolumeLock::try_acquire(index_path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

    g_kill_step = c.step;
    g_kill_at = c.at;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      core::apply::set_step_hook(kill_at_step);
      (void)desktop::draft_apply(d.app, *d.state, draft);
      ::_exit(0);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << "the child finished: " << wstatus;

    // Right afterwards.
    EXPECT_EQ(d.ok("draft_get", {{"id", draft}})["status"], "approved");
    std::size_t in_place = 0;
    for (const char* f : {"k1", "k2", "k3"}) in_place += fs::exists(root / f) ? 1 : 0;
    const auto files = names_in(fs::path(trash_dir) / "files");
    EXPECT_EQ(files.size(), c.trashed);
    EXPECT_EQ(in_place + files.size(), 3u);
    for (const auto& f : files) EXPECT_EQ(read_text(fs::path(trash_dir) / "files" / f), same);
    std::size_t listed_in_trash = 0;
    for (const auto& g : groups_of(d, id))
      for (const auto& p : g) listed_in_trash += fs::exists(p) ? 0 : 1;
    EXPECT_EQ(listed_in_trash, c.still_listed);
    const auto infos = names_in(fs::path(trash_dir) / "info");
    EXPECT_EQ(infos.size(), files.size() + (std::string(c.step) == "info-written" ? 1 : 0));

    // The next start.
    desktop::App again;
    again.set_data_dir(d.data_dir);
    auto started = desktop::setup_app_state(again);
    ASSERT_TRUE(started);
    // The start answers before its clean-up is done; the lists are checked once it is.
    if ((*started)->start_clean_up.valid()) (*started)->start_clean_up.wait();
    std::vector<std::string> left;
    for (const char* f : {"k0", "k1", "k2", "k3"})
      if (fs::exists(root / f)) left.push_back((root / f).string());
    using Groups = std::vector<std::vector<std::string>>;
    EXPECT_EQ(groups_of(d, id), left.size() >= 2 ? Groups{left} : Groups{});
    std::vector<std::string> expected_infos;
    for (const auto& f : files) expected_infos.push_back(f + ".trashinfo");
    EXPECT_EQ(names_in(fs::path(trash_dir) / "info"), expected_infos);

    // Applying again finishes: each file in the Trash once, the draft applied, no group left.
    EXPECT_EQ(d.ok("draft_apply", {{"id", draft}})["ok"], true);
    EXPECT_EQ(d.ok("draft_get", {{"id", draft}})["status"], "applied");
    EXPECT_EQ(names_in(fs::path(trash_dir) / "files"), (std::vector<std::string>{"k1", "k2", "k3"}));
    EXPECT_EQ(names_in(fs::path(trash_dir) / "info").size(), 3u);
    EXPECT_EQ(groups_of(d, id), Groups{});
    EXPECT_EQ(read_text(root / "k0"), same);
  }
}

// While a long draft is applied the dispatcher's thread is free: another command answers meanwhile,
// and the application's own answer arrives as before.
TEST(DraftApplyCommand, RunsOffTheCallingThread) {
  Desk d;
  const fs::path root = fs::path(d.tmp.path()) / "root";
  write(root / "a", "a");
  const auto id = d.add_volume(root.string());
  json actions = json::array({{{"kind", "trash"}, {"path", (root / "a").string()}, {"bytes", 1}}});
  const std::string draft = d.ok("draft_create", {{"actions", actions}})["id"];
  d.ok("draft_approve", {{"id", draft}});
  // The application's first step blocks until the test has seen dispatch return.
  static std::mutex m;
  static std::condition_variable cv;
  static bool go = false;
  core::apply::set_step_hook([](const char*) {
    std::unique_lock l(m);
    cv.wait(l, [] { return go; });
  });
  std::optional<desktop::Outcome<std::string>> answer;
  std::mutex am;
  std::condition_variable acv;
  desktop::dispatch(d.app, "draft_apply", util::dump(json{{"id", draft}}), [&](desktop::Outcome<std::string> a) {
    std::lock_guard l(am);
    answer = std::move(a);
    acv.notify_all();
  });
  {
    std::lock_guard l(am);
    EXPECT_FALSE(answer.has_value());
  }
  EXPECT_EQ(d.ok("draft_get", {{"id", draft}})["status"], "approved");
  {
    std::lock_guard l(m);
    go = true;
  }
  cv.notify_all();
  std::unique_lock l(am);
  ASSERT_TRUE(acv.wait_for(l, std::chrono::seconds(120), [&] { return answer.has_value(); }));
  core::apply::set_step_hook(nullptr);
  ASSERT_TRUE(answer->has_value()) << answer->error();
  EXPECT_EQ(json::parse(answer->value())["ok"], true);
  EXPECT_FALSE(fs::exists(root / "a"));
  (void)id;
}

namespace {

// The run that ends before its job lets go of the volume: a process of its own (this executable started
// again), which opens the data folder as the app does, starts a job, applies the draft while the job
// holds the volume and then dies (kill -9 from the test) or quits as the app does. Its answer: 0 after a
// quit; any other code names the step that went wrong.
constexpr const char* kChildRole = "VARNHOLME_TEST_CHILD";

int child_run(const std::string& role) {
  const fs::path data = std::getenv("VARNHOLME_TEST_DATA");
  const std::int64_t volume = std::stoll(std::getenv("VARNHOLME_TEST_VOLUME"));
  const std::string draft = std::getenv("VARNHOLME_TEST_DRAFT");
  const fs::path ready = std::getenv("VARNHOLME_TEST_READY");
  desktest::EventLog events;
  desktop::App app;
  app.set_data_dir(data);
  app.set_emitter(events.emitter());
  auto state = desktop::setup_app_state(app);
  if (!state) return 10;
  if ((*state)->start_clean_up.valid()) (*state)->start_clean_up.wait();
  // A hash run is held at its first report of this text: a file hashed, or its groups stored ("done").
  const std::string held_at = role == "hash-quit-done" ? "done" : "hashed ";
  auto hashed = [held_at](const Event& e) {
    return e.name == "job_progress" && e.payload["message"].is_string() &&
           e.payload["message"].get<std::string>().starts_with(held_at);
  };
  std::string job;
  if (role == "paused-rescan") {
    auto started = desktest::call_on(app, "scan_start", {{"volumeId", volume}});
    if (!started.ok) return 11;
    job = started.value().get<std::string>();
    if (!desktest::call_on(app, "scan_pause", {{"jobId", job}}).ok) return 12;
  } else {
    // The run stops inside its work, holding the volume, as a long one would.
    events.hold_at(hashed);
    auto started = desktest::call_on(app, "hash_start", {{"volumeId", volume}, {"minSize", 1}});
    if (!started.ok) return 11;
    job = started.value().get<std::string>();
    events.wait_for(hashed);
  }
  // The job holds the volume from its start (a paused scan keeps it).
  const auto index_path = (*state)->layout.volume_index_path(volume);
  bool held = false;
  for (int i = 0; i < 1000 && !held; ++i) {
    if (auto free = desktop::VolumeLock::try_acquire(index_path)) {
      free->release();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      held = true;
    }
  }
  if (!held) return 13;
  auto applied = desktest::call_on(app, "draft_apply", {{"id", draft}});
  if (!applied.ok || applied.value()["ok"] != true) return 14;
  // The clean-up waits for the job; until then it is on record only.
  auto reg = (*state)->layout.open_registry();
  if (!reg) return 15;
  auto owed = core::apply::owed_changes(*reg);
  if (!owed || owed->empty()) return 16;
  std::ofstream(ready) << job;
  if (role == "paused-rescan")
    for (;;) ::pause();  // until the test's kill -9
  // The app's quit: the read connection closed, the process ends with status 0 while the job is still
  // held (no quit can wait for a job stopped this way; the exit handlers would only report its threads).
  desktop::close_query_cache();
  std::_Exit(0);
}

// Starts this executable as the child run; answers its pid.
pid_t start_child(const char* role, const fs::path& data, std::int64_t volume, const std::string& draft,
                  const fs::path& ready) {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setenv(kChildRole, role, 1);
  ::setenv("VARNHOLME_TEST_DATA", data.c_str(), 1);
  ::setenv("VARNHOLME_TEST_VOLUME", std::to_string(volume).c_str(), 1);
  ::setenv("VARNHOLME_TEST_DRAFT", draft.c_str(), 1);
  ::setenv("VARNHOLME_TEST_READY", ready.c_str(), 1);
  ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

// Start-up's clean-up is slowed at its start, so a read that does not wait for it would see the index
// as the ended run left it.
void slow_settling(const char* step) {
  if (std::strcmp(step, "owed-settling") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace

// A trash applied while a job holds the volume, then the process ends before the job: killed during a
// paused rescan, or quit during a hash run. After the next start the trashed file is in no listing,
// search or duplicate group from the first read on, its twin is offered with nothing, and nothing is
// left owed.
TEST(EndedBeforeItsJob, TheNextStartNeverListsTheTrashedFile) {
  struct Case {
    const char* name;
    const char* role;
    bool killed;         // kill -9 once the draft is applied; else the run quits by itself
    std::size_t groups;  // left in the index: a hash run cut short leaves none, as it stores them at its end
  } cases[] = {
      {"kill -9 during a paused rescan", "paused-rescan", true, 1},
      {"a quit during a hash run", "hash-quit", false, 0},
      {"a quit during a hash run that has stored its groups", "hash-quit-done", false, 1},
  };
  const std::string trash_dir = testutil::home_trash();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(trash_dir);
    Desk d;
    const fs::path root = fs::path(d.tmp.path()) / "root";
    write(root / "a" / "twin", std::string(600, 't'));
    write(root / "b" / "twin", std::string(600, 't'));
    write(root / "c" / "other", std::string(900, 'o'));
    write(root / "e" / "other", std::string(900, 'o'));
    for (int i = 0; i < 200; ++i) write(root / "f" / ("f" + std::to_string(i)), std::to_string(i));
    const auto id = d.add_volume(root.string());
    scan_and_hash(d, id);
    ASSERT_EQ(groups_of(d, id).size(), 2u);
    const fs::path trashed = root / "b" / "twin";
    json actions = json::array({{{"kind", "trash"}, {"path", trashed.string()}, {"bytes", 600}}});
    const std::string draft = d.ok("draft_create", {{"actions", actions}})["id"];
    d.ok("draft_approve", {{"id", draft}});
    const auto index_path = d.state->layout.volume_index_path(id);
    for (int i = 0; i < 1000 && !desktop::VolumeLock::try_acquire(index_path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    desktop::close_query_cache();

    const fs::path ready = fs::path(d.tmp.path()) / "ready";
    const pid_t child = start_child(c.role, d.data_dir, id, draft, ready);
    ASSERT_GT(child, 0);
    int wstatus = 0;
    if (c.killed) {
      for (int i = 0; i < 6000 && !fs::exists(ready) && ::waitpid(child, &wstatus, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(fs::exists(ready)) << "the child run never applied the draft: " << wstatus;
      ::kill(child, SIGKILL);
      ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
      ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << wstatus;
    } else {
      ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
      ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
      ASSERT_EQ(WEXITSTATUS(wstatus), 0) << "the child run stopped at step " << WEXITSTATUS(wstatus);
      ASSERT_TRUE(fs::exists(ready));
    }
    EXPECT_FALSE(fs::exists(trashed));
    EXPECT_EQ(names_in(fs::path(trash_dir) / "files"), std::vector<std::string>{"twin"});

    // The next start; its clean-up is not waited for.
    core::apply::set_step_hook(slow_settling);
    desktop::App again;
    again.set_data_dir(d.data_dir);
    auto started = desktop::setup_app_state(again);
    ASSERT_TRUE(started) << started.error();
    auto read = [&](const std::string& name, const json& args) {
      auto r = desktest::call_on(again, name, args);
      EXPECT_TRUE(r.ok) << name << ": " << r.text;
      return r.ok ? r.value() : json();
    };
    const json first = read("dup_list", {{"volumeId", id}});
    ASSERT_EQ(first.size(), c.groups) << first.dump();
    for (const auto& g : first) {
      std::vector<std::string> offered;
      for (const auto& f : read("dup_group_files", {{"volumeId", id}, {"groupId", g["id"]}}))
        offered.push_back(f["path"]);
      std::sort(offered.begin(), offered.end());
      EXPECT_EQ(offered, (std::vector<std::string>{(root / "c/other").string(), (root / "e/other").string()}));
    }
    for (const auto& row : read("query_search", {{"volumeId", id}, {"q", "twin"}})) EXPECT_NE(row["path"], "b/twin");
    const json top_level = read("query_children", {{"volumeId", id}});
    for (const auto& top : top_level["rows"])
      if (top["name"] == "b") {
        const json b = read("query_children", {{"volumeId", id}, {"parentId", top["id"]}});
        EXPECT_EQ(b["rows"], json::array());
        EXPECT_EQ(b["entries"], 0);
      }
    if ((*started)->start_clean_up.valid()) (*started)->start_clean_up.wait();
    core::apply::set_step_hook(nullptr);
    auto reg = (*started)->layout.open_registry();
    ASSERT_TRUE(reg);
    auto owed = core::apply::owed_changes(*reg);
    ASSERT_TRUE(owed);
    EXPECT_TRUE(owed->empty());
    EXPECT_TRUE(fs::exists(root / "a" / "twin"));
    EXPECT_EQ(read("dup_list", {{"volumeId", id}}), first);
  }
}

// A rescan that completes walks the folder anew: what was owed to the index before its walk began can
// no longer be listed, and its record goes; a record made after the walk began stays for its own
// settling.
TEST(EndedBeforeItsJob, ARescanThatCompletesClearsWhatWasOwedBeforeItsWalk) {
  Desk d;
  const fs::path root = fs::path(d.tmp.path()) / "root";
  write(root / "gone", "g");
  write(root / "kept", "k");
  const auto id = d.add_volume(root.string());
  ASSERT_EQ(d.scan(id)["cancelled"], false);
  // Left owed by a run whose settling never happened; the file went to the Trash.
  fs::remove(root / "gone");
  auto reg = d.state->layout.open_registry();
  ASSERT_TRUE(reg);
  std::vector<core::apply::OwedChange> before = {{0, id, "trash", (root / "gone").string(), std::nullopt}};
  ASSERT_TRUE(core::apply::store_owed(*reg, before));

  // The scan is held once its walk has stored entries; a record made then is not the walk's to clear.
  d.events.hold_at([](const Event& e) { return desktest::EventLog::stored_a_batch(e, e.payload.value("job_id", "")); });
  const std::string job = d.ok("scan_start", {{"volumeId", id}}).get<std::string>();
  d.events.wait_for([&](const Event& e) { return desktest::EventLog::stored_a_batch(e, job); });
  std::vector<core::apply::OwedChange> during = {{0, id, "trash", (root / "later").string(), std::nullopt}};
  ASSERT_TRUE(core::apply::store_owed(*reg, during));
  d.events.release();
  ASSERT_EQ(d.events.scan_finished(job).payload["cancelled"], false);
  auto owed = core::apply::owed_changes(*reg);
  ASSERT_TRUE(owed);
  ASSERT_EQ(owed->size(), 1u);
  EXPECT_EQ(owed->front().id, during[0].id);
  EXPECT_EQ(d.ok("query_search", {{"volumeId", id}, {"q", "gone"}}), json::array());
}

int main(int argc, char** argv) {
  if (const char* role = std::getenv(kChildRole)) return child_run(role);
  return testutil::run_with_throwaway_home(argc, argv);
}
