// The real Trash (GIO), under a throw-away HOME and XDG_DATA_HOME set before GLib starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/apply/apply.hpp"
#include "core/apply/index_sync.hpp"
#include "core/apply/step_hook.hpp"
#include "core/apply/trash.hpp"
#include "core/tests/apply_fixture.hpp"
#include "core/tests/throwaway_home.hpp"

namespace dr = core::draft;
namespace fs = std::filesystem;
using testutil::entry_exists;
using testutil::outcome;
using testutil::read_file;
using testutil::write_file;

namespace {

std::string in_trash(const std::string& name) { return testutil::home_trash() + "/files/" + name; }

// The boot and process-id namespace of this process, as the info files' mark names them.
std::string here_scope() {
  std::string boot = read_file("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  struct stat ns {};
  EXPECT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
  return " boot " + boot + " pidns " + std::to_string(ns.st_dev) + ":" + std::to_string(ns.st_ino);
}

void age_days(const std::string& file, int days) {
  const timespec when[2] = {{std::time(nullptr) - days * 24 * 60 * 60, 0},
                            {std::time(nullptr) - days * 24 * 60 * 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), when, 0), 0) << file;
}

class Trash : public testutil::ApplyFixture {};

TEST_F(Trash, FilesFoldersAndOddNamesReachTheTrashUnchanged) {
  const std::vector<std::string> names = {
      "plain.txt", "q\"uote\".txt", "back\\slash", "new\nline", "both \\\" mixed\n", "çalışma belgesi.txt", "-dash",
  };
  std::vector<dr::Action> actions;
  for (const auto& n : names) {
    write_file(v1 + "/" + n, "content of " + n);
    actions.push_back(dr::Trash{v1 + "/" + n, 1});
  }
  write_file(v1 + "/folder/sub/inner.txt", "inner");
  actions.push_back(dr::Trash{v1 + "/folder", 5});

  const std::string id = approved(actions);
  auto report = core::apply::apply_draft(db, id);
  ASSERT_TRUE(report) << report.error().text();
  for (const auto& r : report->results) EXPECT_TRUE(r.ok) << r.action_index << ": " << r.error.value_or("");
  EXPECT_TRUE(report->ok);
  EXPECT_EQ(status(id), "applied");

  for (const auto& n : names) {
    EXPECT_FALSE(entry_exists(v1 + "/" + n)) << n;
    EXPECT_EQ(read_file(in_trash(n)), "content of " + n) << n;
    EXPECT_TRUE(entry_exists(testutil::home_trash() + "/info/" + n + ".trashinfo")) << n;
  }
  EXPECT_FALSE(entry_exists(v1 + "/folder"));
  EXPECT_EQ(read_file(in_trash("folder/sub/inner.txt")), "inner");
  EXPECT_EQ(report->results[0].trashed_path, v1 + "/plain.txt");
  // A trash does not ask for a rescan: the index is cleaned instead.
  EXPECT_EQ(last_scan(id1), "2026-01-01 00:00:00");
}

TEST_F(Trash, ASymbolicLinkIsTrashedItselfNeverItsTarget) {
  write_file(base + "/outside/precious", "outside");
  write_file(v2 + "/target.txt", "inside");
  fs::create_symlink(base + "/outside/precious", v1 + "/to-outside");
  fs::create_symlink(v2 + "/target.txt", v1 + "/to-inside");
  fs::create_symlink(base + "/nowhere", v1 + "/dangling");

  const std::string id =
      approved({dr::Trash{v1 + "/to-outside", 0}, dr::Trash{v1 + "/to-inside", 0}, dr::Trash{v1 + "/dangling", 0}});
  auto report = core::apply::apply_draft(db, id);
  ASSERT_TRUE(report) << report.error().text();
  for (const auto& r : report->results) EXPECT_TRUE(r.ok) << r.action_index << ": " << r.error.value_or("");

  for (const char* link : {"to-outside", "to-inside", "dangling"}) {
    EXPECT_FALSE(entry_exists(v1 + "/" + link)) << link;
    EXPECT_TRUE(testutil::is_symlink(in_trash(link))) << link;
  }
  EXPECT_EQ(read_file(base + "/outside/precious"), "outside");
  EXPECT_EQ(read_file(v2 + "/target.txt"), "inside");
}

TEST_F(Trash, MissingItemAndRefusedPaths) {
  fs::create_directories(base + "/outside");
  fs::create_symlink(base + "/outside", v1 + "/out");
  write_file(base + "/outside/f", "f");
  EXPECT_EQ(outcome(core::apply::trash_path(v1 + "/never-there")), "not found: path missing: " + v1 + "/never-there");

  const std::string id = approved({dr::Trash{v1 + "/gone", 0}});
  auto report = core::apply::apply_draft(db, id);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->results[0].error, "not found: path missing: " + v1 + "/gone");
  EXPECT_FALSE(report->results[0].trashed_path);

  // A path whose parent leaves every root is refused at apply time too, whatever the draft held.
  ASSERT_TRUE(
      db.exec("INSERT INTO drafts (id, status, summary_json) VALUES ('forged', 'approved', "
              "'[{\"kind\":\"trash\",\"path\":\"" +
              v1 + "/out/f\",\"bytes\":1}]')"));
  report = core::apply::apply_draft(db, "forged");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->results[0].error, "path escapes volume root: " + v1 + "/out/f");
  EXPECT_EQ(read_file(base + "/outside/f"), "f");
}

// The info file as other Trash readers expect it, and a second item of the same name beside the first.
TEST_F(Trash, InfoFileNamesTheOriginalPlaceAndNamesNeverCollide) {
  const std::string name = "a b%ç.txt";
  write_file(v1 + "/" + name, "first");
  fs::create_directories(v1 + "/sub");
  write_file(v1 + "/sub/" + name, "second");
  EXPECT_FALSE(core::apply::trash_holds(v1 + "/" + name));
  ASSERT_EQ(outcome(core::apply::trash_path(v1 + "/" + name)), "ok");
  ASSERT_EQ(outcome(core::apply::trash_path(v1 + "/sub/" + name)), "ok");

  EXPECT_EQ(read_file(in_trash(name)), "first");
  EXPECT_EQ(read_file(in_trash(name + ".2")), "second");
  const std::string info = read_file(testutil::home_trash() + "/info/" + name + ".2.trashinfo");
  const std::string escaped = "/a%20b%25%C3%A7.txt";
  ASSERT_TRUE(info.starts_with("[Trash Info]\nPath=" + v1 + "/sub" + escaped + "\nDeletionDate=")) << info;
  const std::string date = info.substr(info.find("DeletionDate=") + 13,
                                       info.find('\n', info.find("DeletionDate=")) - info.find("DeletionDate=") - 13);
  EXPECT_EQ(date.size(), 19u) << date;  // YYYY-MM-DDThh:mm:ss
  EXPECT_EQ(date[10], 'T');
  // The last line, a comment to other readers, marks the file as ours.
  EXPECT_TRUE(info.ends_with("\n# varnholme pid " + std::to_string(::getpid()) + here_scope() + "\n")) << info;
  struct stat st {};
  ASSERT_EQ(::stat((testutil::home_trash() + "/info/" + name + ".trashinfo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // holds() finds an item by its info file, and only while the item itself is there.
  EXPECT_TRUE(core::apply::trash_holds(v1 + "/" + name));
  EXPECT_TRUE(core::apply::trash_holds(v1 + "/sub/" + name));
  EXPECT_FALSE(core::apply::trash_holds(v1 + "/plain-never-trashed"));
  fs::remove(in_trash(name));
  EXPECT_FALSE(core::apply::trash_holds(v1 + "/" + name));
}

// A duplicate clean-up trashes many copies of one name: each finds a free name, none is refused.
TEST_F(Trash, ElevenHundredItemsOfOneNameAllGo) {
  fs::remove_all(testutil::home_trash());
  constexpr int n = 1100;
  for (int i = 0; i < n; ++i) write_file(v1 + "/d" + std::to_string(i) + "/same.txt", std::to_string(i));
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(outcome(core::apply::trash_path(v1 + "/d" + std::to_string(i) + "/same.txt")), "ok") << i;
  std::set<std::string> contents;
  std::size_t infos = 0;
  for (const auto& e : fs::directory_iterator(testutil::home_trash() + "/files")) {
    const std::string name = e.path().filename().string();
    ASSERT_TRUE(name.starts_with("same.txt")) << name;
    contents.insert(read_file(e.path().string()));
    const std::string info = read_file(testutil::home_trash() + "/info/" + name + ".trashinfo");
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + v1 + "/d" + read_file(e.path().string()) + "/same.txt\n"))
        << name;
    ++infos;
  }
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(infos, static_cast<std::size_t>(n));
  EXPECT_TRUE(core::apply::trash_holds(v1 + "/d1099/same.txt"));
}

// A FIFO (or anything but a regular file) named like an info file is passed over, never opened to wait
// on: looking up the Trash and trashing beside it end. Run in a child so that a hang fails the test.
TEST_F(Trash, AFifoAmongTheInfoFilesNeverBlocks) {
  fs::remove_all(testutil::home_trash());
  const std::string info = testutil::home_trash() + "/info";
  fs::create_directories(info);
  ASSERT_EQ(::mkfifo((info + "/x.trashinfo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((info + "/y.trashinfo").c_str(), 0600), 0);
  write_file(v1 + "/x", "x");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);
    const bool holds = core::apply::trash_holds(v1 + "/x");
    core::apply::remove_stray_info(v1 + "/x");
    const bool trashed = core::apply::trash_path(v1 + "/x").has_value();
    const bool now_holds = core::apply::trash_holds(v1 + "/x");
    ::_exit(!holds && trashed && now_holds ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The FIFO's name stays taken; the item went under the next one.
  struct stat st {};
  ASSERT_EQ(::lstat((info + "/x.trashinfo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(read_file(in_trash("x.2")), "x");
}

// Info files whose item is not in the Trash: only those this app wrote from a process of this boot and
// this process-id namespace that has ended go at once; those of a writer that cannot be seen from here
// (another namespace or boot, or an older mark that does not say) go only when a week old; another
// program's, a running process's, and one whose item is there stay.
TEST_F(Trash, StrayInfoFilesOfEndedProcessesAreRemovedOthersStay) {
  const std::string info = testutil::home_trash() + "/info";
  const std::string files = testutil::home_trash() + "/files";
  fs::create_directories(info);
  fs::create_directories(files);
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  auto text = [](const std::string& extra) {
    return "[Trash Info]\nPath=/somewhere/f\nDeletionDate=2026-01-01T00:00:00\n" + extra;
  };
  auto mark = [](pid_t pid, const std::string& scope) {
    return "# varnholme pid " + std::to_string(pid) + scope + "\n";
  };
  const std::string here = here_scope();
  std::string boot = read_file("/proc/sys/kernel/random/boot_id");
  boot.pop_back();
  const std::string other_ns = " boot " + boot + " pidns 4:1";
  const std::string other_boot = " boot 00000000-0000-0000-0000-000000000000" + here.substr(here.find(" pidns"));
  struct Case {
    const char* name;
    std::string text;
    int days_old;
    bool item_there;
    bool stays;
  };
  const Case cases[] = {
      {"ended", text(mark(ended, here)), 0, false, false},
      {"running", text(mark(::getpid(), here)), 0, false, true},
      {"parent", text(mark(::getppid(), here)), 0, false, true},
      {"ended, other namespace", text(mark(ended, other_ns)), 0, false, true},
      {"ended, other boot", text(mark(ended, other_boot)), 0, false, true},
      {"ended, older mark", text(mark(ended, "")), 0, false, true},
      {"ended, other namespace, 6 days", text(mark(ended, other_ns)), 6, false, true},
      {"ended, other namespace, 8 days", text(mark(ended, other_ns)), 8, false, false},
      {"ended, older mark, 8 days", text(mark(ended, "")), 8, false, false},
      {"parent, 8 days", text(mark(::getppid(), here)), 8, false, false},
      {"other program", text(""), 0, false, true},
      {"other program, 30 days", text(""), 30, false, true},
      {"other with a look-alike", text("# varnholme pid " + std::to_string(ended) + "x\n"), 0, false, true},
      {"look-alike scope", text(mark(ended, " boot x pidns")), 8, false, true},
      {"item there", text(mark(ended, here)), 0, true, true},
      {"item there, 30 days", text(mark(ended, other_ns)), 30, true, true},
  };
  for (const auto& c : cases) {
    write_file(info + "/" + c.name + ".trashinfo", c.text);
    if (c.days_old) age_days(info + "/" + c.name + ".trashinfo", c.days_old);
    if (c.item_there) write_file(files + "/" + c.name, "item");
  }
  core::apply::remove_stray_info(v1 + "/anything");
  for (const auto& c : cases) EXPECT_EQ(entry_exists(info + "/" + c.name + ".trashinfo"), c.stays) << c.name;
  EXPECT_EQ(read_file(files + "/item there"), "item");
  // What this process writes carries its own scope.
  write_file(v1 + "/marked", "m");
  ASSERT_EQ(outcome(core::apply::trash_path(v1 + "/marked")), "ok");
  EXPECT_TRUE(read_file(info + "/marked.trashinfo").ends_with(mark(::getpid(), here)));
}

// Hooks of a trash paused between its info file and its move, in a child process.
int g_paused_fd = -1, g_resume_fd = -1;
void pause_after_info(const char* step) {
  if (std::string_view(step) != "info-written") return;
  char c = 'p';
  (void)!::write(g_paused_fd, &c, 1);
  (void)!::read(g_resume_fd, &c, 1);
}

// An instance stopped between writing its info file and moving the item, while another instance in
// another process-id namespace (a container sharing the home) trashes a file and sweeps the Trash: the
// first one's info file stays, and its item arrives with it.
TEST_F(Trash, ASweepFromAnotherPidNamespaceLeavesAPausedTrashItsInfoFile) {
  fs::remove_all(testutil::home_trash());
  write_file(v1 + "/paused.txt", "paused");
  write_file(v1 + "/other.txt", "other");
  int paused[2], resume[2];
  ASSERT_EQ(::pipe(paused), 0);
  ASSERT_EQ(::pipe(resume), 0);
  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    ::alarm(60);
    g_paused_fd = paused[1];
    g_resume_fd = resume[0];
    core::apply::set_step_hook(pause_after_info);
    ::_exit(core::apply::trash_path(v1 + "/paused.txt").has_value() ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(paused[0], &c, 1), 1);
  ASSERT_TRUE(entry_exists(testutil::home_trash() + "/info/paused.txt.trashinfo"));

  // The second instance: the first process of a new process-id namespace, where the first one's pid
  // names nobody. It sweeps as a fresh instance does at its first trash.
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    ::alarm(60);
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
    const pid_t inner = ::fork();
    if (inner < 0) ::_exit(3);
    if (inner == 0) {
      core::apply::remove_stray_info(v1 + "/other.txt");
      ::_exit(core::apply::trash_path(v1 + "/other.txt").has_value() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(inner, &status, 0) != inner || !WIFEXITED(status)) ::_exit(4);
    ::_exit(WEXITSTATUS(status));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    (void)!::write(resume[1], "r", 1);
    ::waitpid(first, nullptr, 0);
    GTEST_SKIP() << "no new process-id namespace here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(entry_exists(testutil::home_trash() + "/info/paused.txt.trashinfo"));

  ASSERT_EQ(::write(resume[1], "r", 1), 1);
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const char* name : {"paused.txt", "other.txt"}) {
    EXPECT_TRUE(entry_exists(in_trash(name))) << name;
    EXPECT_TRUE(read_file(testutil::home_trash() + "/info/" + std::string(name) + ".trashinfo")
                    .starts_with("[Trash Info]\nPath=" + v1 + "/" + name + "\n"))
        << name;
  }
  for (int fd : {paused[0], paused[1], resume[0], resume[1]}) ::close(fd);
}

// The home Trash as tools under umask 002 make it: files/ and info/ writable by the user's private
// group are still the user's own; writable by anyone else, they are refused and nothing is written.
TEST_F(Trash, AHomeTrashWritableByTheUsersPrivateGroupIsTheUsersOwn) {
  const gid_t own = ::getgid();
  const gid_t foreign = own + 4242;
  struct Case {
    const char* name;
    mode_t files, info;
    gid_t group;
    bool takes;
  };
  const Case cases[] = {
      {"private", 0700, 0700, own, true},
      {"umask 002", 0775, 0775, own, true},
      {"group only", 0770, 0770, own, true},
      {"files/ world-writable", 0777, 0775, own, false},
      {"info/ world-writable", 0775, 0777, own, false},
      {"world-writable, not group", 0757, 0700, own, false},
      {"another group's files/", 0775, 0700, foreign, false},
      {"another group, not writable", 0755, 0755, foreign, true},
  };
  const std::string trash = testutil::home_trash();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(trash);
    fs::create_directories(trash + "/files");
    fs::create_directories(trash + "/info");
    if (c.group != own && ::getuid() != 0) continue;  // chown to another group needs root
    for (const char* sub : {"/files", "/info"}) ASSERT_EQ(::chown((trash + sub).c_str(), ::getuid(), c.group), 0);
    ASSERT_EQ(::chmod((trash + "/files").c_str(), c.files), 0);
    ASSERT_EQ(::chmod((trash + "/info").c_str(), c.info), 0);
    write_file(v1 + "/f.txt", "f");
    auto s = core::apply::trash_path(v1 + "/f.txt");
    if (c.takes) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(read_file(in_trash("f.txt")), "f");
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().text().starts_with("trash " + v1 + "/f.txt: the Trash's ")) << s.error().text();
      EXPECT_EQ(read_file(v1 + "/f.txt"), "f");
      EXPECT_TRUE(fs::is_empty(trash + "/files"));
      EXPECT_TRUE(fs::is_empty(trash + "/info"));
    }
  }
}

// Which group is the user's private one, read from the system's group list: here a list written for
// the test and mounted over /etc/group in a child's own mount namespace. Only the account's primary
// group, named as the account and listing nobody else, may write into the home Trash.
TEST_F(Trash, OnlyTheAccountsOwnGroupCountsAsPrivate) {
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string user = pw->pw_name;
  const std::string primary = std::to_string(pw->pw_gid);
  struct Case {
    const char* name;
    std::string group_list;
    std::string other_account;  // a line added to the account list, when not empty
    bool takes;
  };
  const std::string self = user + ":x:" + primary + ":\n";
  const Case cases[] = {
      {"the user's own", self, "", true},
      {"listing the user itself", user + ":x:" + primary + ":" + user + "\n", "", true},
      {"with another member", user + ":x:" + primary + ":" + user + ",mallory\n", "", false},
      {"another member only", user + ":x:" + primary + ":mallory\n", "", false},
      {"named otherwise", "staff:x:" + primary + ":\n", "", false},
      {"another account's primary group too", self, "mallory:x:4242:" + primary + "::/home/mallory:/bin/sh\n", false},
      // getgrgid answers the first entry of a gid; a later one gives the gid to its members too.
      {"another member in a later entry of the gid", self + "staff2:x:" + primary + ":mallory\n", "", false},
      {"a later entry of the gid listing the user alone", self + "staff2:x:" + primary + ":" + user + "\n", "", true},
  };
  std::string accounts;
  {
    std::ifstream in("/etc/passwd");
    accounts.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string trash = testutil::home_trash();
  const std::string list = base + "/group";
  const std::string account_list = base + "/passwd";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(trash);
    fs::create_directories(trash + "/files");
    fs::create_directories(trash + "/info");
    for (const char* sub : {"/files", "/info"}) {
      ASSERT_EQ(::chown((trash + sub).c_str(), ::getuid(), pw->pw_gid), 0);
      ASSERT_EQ(::chmod((trash + sub).c_str(), 0775), 0);
    }
    write_file(list, c.group_list);
    write_file(account_list, accounts + c.other_account);
    write_file(v1 + "/f.txt", "f");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(60);
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(list.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(account_list.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
        ::_exit(77);
      ::_exit(core::apply::trash_path(v1 + "/f.txt").has_value() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status) == 0, c.takes);
    EXPECT_EQ(entry_exists(in_trash("f.txt")), c.takes);
    EXPECT_EQ(entry_exists(v1 + "/f.txt"), !c.takes);
  }
}

// /dev/shm is a mount the Trash does not serve: the error comes back and the file stays.
TEST_F(Trash, UnsupportedMountIsAnErrorAndNothingIsDeleted) {
  struct stat shm {
  }, here{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(base.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no separate /dev/shm mount on this machine";
  testutil::TempDir far("/dev/shm");
  const std::string v3 = testutil::real(far.path());
  add_volume(v3);
  write_file(v3 + "/keep me.txt", "still here");
  fs::create_directories(v3 + "/folder");
  write_file(v3 + "/folder/x", "x");

  auto direct = core::apply::trash_path(v3 + "/keep me.txt");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind, core::ErrorKind::Other);
  EXPECT_TRUE(direct.error().text().starts_with("trash " + v3 + "/keep me.txt: ")) << direct.error().text();

  const std::string id = approved({dr::Trash{v3 + "/keep me.txt", 10}, dr::Trash{v3 + "/folder", 1}});
  auto report = core::apply::apply_draft(db, id);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_FALSE(report->ok);
  for (const auto& r : report->results) EXPECT_TRUE(r.error && r.error->starts_with("trash " + v3)) << r.action_index;
  EXPECT_EQ(read_file(v3 + "/keep me.txt"), "still here");
  EXPECT_EQ(read_file(v3 + "/folder/x"), "x");
  EXPECT_EQ(status(id), "approved");
}

// A second file system mounted for the test (a ramfs, which GLib does not count as a system mount; skipped where
// mounting is not permitted): its items go to its own top folder's Trash, with Path= relative to that folder.
class MountTrash : public testutil::ApplyFixture {
 protected:
  void SetUp() override {
    ApplyFixture::SetUp();
    mnt = base + "/mnt";
    fs::create_directories(mnt);
    if (::mount("varnholme-test", mnt.c_str(), "ramfs", 0, "mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a ramfs here: " << std::strerror(errno);
    mounted = true;
    add_volume(mnt);
    write_file(mnt + "/dir/a.txt", "a");
    write_file(mnt + "/b.txt", "b");
  }
  void TearDown() override {
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
  }
  std::string mnt;
  bool mounted = false;
};

TEST_F(MountTrash, ItemsGoToTheMountsOwnTrash) {
  const std::string uid = std::to_string(::getuid());
  ASSERT_EQ(outcome(core::apply::trash_path(mnt + "/dir/a.txt")), "ok");
  const std::string own = mnt + "/.Trash-" + uid;
  EXPECT_EQ(read_file(own + "/files/a.txt"), "a");
  EXPECT_TRUE(read_file(own + "/info/a.txt.trashinfo").starts_with("[Trash Info]\nPath=dir/a.txt\n"));
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(core::apply::trash_holds(mnt + "/dir/a.txt"));
  EXPECT_FALSE(entry_exists(testutil::home_trash() + "/files/a.txt"));

  // An administrator's sticky .Trash is used first, through a folder of the user's own.
  fs::create_directories(mnt + "/.Trash");
  ::chmod((mnt + "/.Trash").c_str(), 01777);
  ASSERT_EQ(outcome(core::apply::trash_path(mnt + "/b.txt")), "ok");
  EXPECT_EQ(read_file(mnt + "/.Trash/" + uid + "/files/b.txt"), "b");
}

TEST_F(MountTrash, ATrashFolderThatIsALinkOrNotStickyIsNotUsed) {
  const std::string uid = std::to_string(::getuid());
  // A .Trash that is not sticky does not count; a .Trash-$uid that is a link is refused.
  fs::create_directories(mnt + "/.Trash/" + uid);
  fs::create_directories(mnt + "/elsewhere");
  fs::create_symlink(mnt + "/elsewhere", mnt + "/.Trash-" + uid);
  auto s = core::apply::trash_path(mnt + "/b.txt");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("trash " + mnt + "/b.txt: ")) << s.error().text();
  EXPECT_EQ(read_file(mnt + "/b.txt"), "b");
  EXPECT_TRUE(fs::is_empty(mnt + "/elsewhere"));
  EXPECT_TRUE(fs::is_empty(mnt + "/.Trash/" + uid));
}

// A Trash folder others may write into, or whose files/ or info/ another user owns, is refused: the
// item stays where it is and nothing is written there.
TEST_F(MountTrash, TrashFoldersOthersControlAreRefused) {
  const std::string uid = std::to_string(::getuid());
  const std::string own = mnt + "/.Trash-" + uid;
  const uid_t other = ::getuid() + 4242;
  struct Case {
    const char* name;
    void (*make)(const std::string& own, uid_t other);
  };
  const Case cases[] = {
      {"world-writable", [](const std::string& o, uid_t) { ::chmod(o.c_str(), 0777); }},
      {"group-writable", [](const std::string& o, uid_t) { ::chmod(o.c_str(), 0770); }},
      {"another user's", [](const std::string& o, uid_t u) { (void)::chown(o.c_str(), u, static_cast<gid_t>(-1)); }},
      {"files/ another user's",
       [](const std::string& o, uid_t u) { (void)::chown((o + "/files").c_str(), u, static_cast<gid_t>(-1)); }},
      {"info/ world-writable", [](const std::string& o, uid_t) { ::chmod((o + "/info").c_str(), 0777); }},
      // What the home Trash allows for the user's private group does not hold on a shared mount.
      {"files/ group-writable", [](const std::string& o, uid_t) { ::chmod((o + "/files").c_str(), 0775); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(own);
    fs::create_directories(own + "/files");
    fs::create_directories(own + "/info");
    for (const auto& d : {own, own + "/files", own + "/info"}) ::chmod(d.c_str(), 0700);
    c.make(own, other);
    if (::getuid() != 0 && std::string(c.name).find("user") != std::string::npos) continue;  // chown needs root
    auto s = core::apply::trash_path(mnt + "/b.txt");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("trash " + mnt + "/b.txt: ")) << s.error().text();
    EXPECT_EQ(read_file(mnt + "/b.txt"), "b");
    EXPECT_TRUE(fs::is_empty(own + "/files"));
    EXPECT_TRUE(fs::is_empty(own + "/info"));
  }
  // Made private again, the same Trash takes it.
  for (const auto& d : {own, own + "/files", own + "/info"}) {
    (void)::chown(d.c_str(), ::getuid(), static_cast<gid_t>(-1));
    ::chmod(d.c_str(), 0700);
  }
  ASSERT_EQ(outcome(core::apply::trash_path(mnt + "/b.txt")), "ok");
  EXPECT_EQ(read_file(own + "/files/b.txt"), "b");
}

// The administrator's sticky .Trash: a user folder there that others control is passed over for
// .Trash-$uid.
TEST_F(MountTrash, ASharedTrashFolderOthersControlIsPassedOver) {
  const std::string uid = std::to_string(::getuid());
  fs::create_directories(mnt + "/.Trash/" + uid + "/files");
  ::chmod((mnt + "/.Trash").c_str(), 01777);
  ::chmod((mnt + "/.Trash/" + uid).c_str(), 0777);
  ASSERT_EQ(outcome(core::apply::trash_path(mnt + "/b.txt")), "ok");
  EXPECT_EQ(read_file(mnt + "/.Trash-" + uid + "/files/b.txt"), "b");
  EXPECT_TRUE(fs::is_empty(mnt + "/.Trash/" + uid + "/files"));
}

// The volume's own index after a trash: the node and everything below it go, duplicate groups are
// rebuilt from the digests that remain.
class IndexAfterTrash : public testutil::ApplyFixture {
 protected:
  void SetUp() override {
    ApplyFixture::SetUp();
    fs::create_symlink(v1, base + "/vol1-alias");
    // The index's own copy of the volume row carries the root as registered, through a link.
    ASSERT_TRUE(index.upsert_volume_row(id1, base + "/vol1-alias", std::nullopt, std::nullopt));
    d = node(std::nullopt, "d", true, 0);
    x = node(d, "x.bin", false, 4, "H");
    y = node(d, "y.bin", false, 4, "H");
    keep = node(std::nullopt, "keep.bin", false, 4, "H");
    backslash = node(std::nullopt, "a\\b", false, 2, "K");
    a = node(std::nullopt, "a", true, 0);
    ab = node(a, "b", false, 2, "K");
    for (const char* f : {"d/x.bin", "d/y.bin", "keep.bin", "a\\b", "a/b"}) write_file(v1 + "/" + f, "data");
    ASSERT_TRUE(core::apply::refresh_dup_groups(index, id1));
    ASSERT_EQ(groups(), (std::vector<std::string>{"2|K|2|2", "4|H|3|8"}));
  }

  std::int64_t node(std::optional<std::int64_t> parent, const std::string& name, bool dir, std::int64_t size,
                    const std::string& hex = "") {
    auto s = index.prepare(
        "INSERT INTO nodes (volume_id, parent_id, name, path_hash, is_dir, size_logical) VALUES (?1, ?2, ?3, 0, ?4, "
        "?5)");
    s->bind(1, id1).bind(2, parent).bind(3, name).bind(4, dir).bind(5, size);
    EXPECT_TRUE(s->run());
    std::int64_t id = sqlite3_last_insert_rowid(index.raw());
    if (!hex.empty()) {
      auto h = index.prepare("INSERT INTO file_hashes (node_id, algo, hex) VALUES (?1, 'sha256', ?2)");
      h->bind(1, id).bind(2, hex);
      EXPECT_TRUE(h->run());
    }
    return id;
  }

  std::vector<std::string> groups() {
    auto s = index.prepare(
        "SELECT size, hash, file_count, reclaimable FROM dup_groups WHERE volume_id = ?1 "
        "ORDER BY size, hash");
    s->bind(1, id1);
    std::vector<std::string> out;
    while (*s->step())
      out.push_back(std::to_string(s->col_i64(0)) + "|" + s->col_text(1) + "|" + std::to_string(s->col_i64(2)) + "|" +
                    std::to_string(s->col_i64(3)));
    return out;
  }

  std::vector<std::string> names() {
    auto s = index.prepare("SELECT name FROM nodes ORDER BY id");
    std::vector<std::string> out;
    while (*s->step()) out.push_back(s->col_text(0));
    return out;
  }

  // Trashes through a draft on the registry, then cleans the index with the path the report gives.
  void trash(const std::string& rel) {
    auto report = core::apply::apply_draft(db, approved({dr::Trash{v1 + "/" + rel, 0}}));
    ASSERT_TRUE(report && report->ok) << rel;
    ASSERT_TRUE(report->results[0].trashed_path);
    ASSERT_TRUE(core::apply::sync_index_after_trash(index, *report->results[0].trashed_path));
  }

  core::Db index = dbtest::fresh_db(tmp / "index.db");
  std::int64_t d = 0, x = 0, y = 0, keep = 0, backslash = 0, a = 0, ab = 0;
};

TEST_F(IndexAfterTrash, NodeGoesAndGroupsAreRebuilt) {
  ASSERT_TRUE(index.recompute_aggregates(id1));
  trash("d/x.bin");
  EXPECT_EQ(names(), (std::vector<std::string>{"d", "y.bin", "keep.bin", "a\\b", "a", "b"}));
  EXPECT_EQ(groups(), (std::vector<std::string>{"2|K|2|2", "4|H|2|4"}));

  // A backslash is part of a name here, not a separator: "a\b" is its own file, "a/b" stays.
  trash("a\\b");
  EXPECT_EQ(names(), (std::vector<std::string>{"d", "y.bin", "keep.bin", "a", "b"}));
  EXPECT_EQ(groups(), (std::vector<std::string>{"4|H|2|4"}));

  // A folder takes its descendants and their digests with it; a group left with one file disappears.
  trash("d");
  EXPECT_EQ(names(), (std::vector<std::string>{"keep.bin", "a", "b"}));
  EXPECT_EQ(groups(), std::vector<std::string>{});
  EXPECT_EQ(dbtest::count(index, "SELECT COUNT(*) FROM file_hashes"), 2);
  // Aggregate rows go with their folders, nothing points at a removed node, and the foreign keys are
  // on again.
  EXPECT_EQ(dbtest::count(index, "SELECT COUNT(*) FROM dir_aggregates"), 1);
  EXPECT_EQ(dbtest::count(index, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  EXPECT_EQ(dbtest::count(index, "PRAGMA foreign_keys"), 1);
}

// Several trashed entries at once end as one after another would, paths no volume holds included.
TEST_F(IndexAfterTrash, SeveralPathsAtOnce) {
  const std::vector<std::string> paths = {v1 + "/d/x.bin", base + "/elsewhere", v1 + "/a\\b", v1 + "/not-indexed"};
  ASSERT_TRUE(core::apply::sync_index_after_trash(index, std::span<const std::string>(paths)));
  EXPECT_EQ(names(), (std::vector<std::string>{"d", "y.bin", "keep.bin", "a", "b"}));
  EXPECT_EQ(groups(), (std::vector<std::string>{"4|H|2|4"}));
}

// Inside a caller's transaction the foreign keys cannot be switched; the clean-up removes the same rows.
TEST_F(IndexAfterTrash, InsideACallersTransactionTheSameRowsGo) {
  ASSERT_TRUE(index.recompute_aggregates(id1));
  ASSERT_TRUE(index.exec("BEGIN"));
  ASSERT_TRUE(core::apply::delete_by_rel_path(index, id1, "d"));
  ASSERT_TRUE(index.exec("COMMIT"));
  EXPECT_EQ(names(), (std::vector<std::string>{"keep.bin", "a\\b", "a", "b"}));
  EXPECT_EQ(dbtest::count(index, "SELECT COUNT(*) FROM file_hashes"), 3);
  EXPECT_EQ(dbtest::count(index, "SELECT COUNT(*) FROM dir_aggregates"), 1);
  EXPECT_EQ(dbtest::count(index, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

// The folders above a trashed entry read what a new scan would find, not what was there before.
TEST_F(IndexAfterTrash, TotalsAboveATrashedEntryAreWhatARecomputeGives) {
  const auto e = node(d, "e", true, 0);
  node(e, "z.bin", false, 10);
  const auto f = node(e, "f", true, 0);
  node(f, "w.bin", false, 7);
  node(f, "v.bin", false, 5);
  for (const char* file : {"d/e/z.bin", "d/e/f/w.bin", "d/e/f/v.bin"}) write_file(v1 + "/" + file, "data");
  // The roll-up folds the deepest folders first.
  ASSERT_TRUE(index.exec("UPDATE nodes SET depth = 1 WHERE id = " + std::to_string(e)));
  ASSERT_TRUE(index.exec("UPDATE nodes SET depth = 2 WHERE id = " + std::to_string(f)));
  ASSERT_TRUE(index.recompute_aggregates(id1));
  auto totals = [&] {
    auto st = index.prepare("SELECT node_id, total_size, file_count, dir_count FROM dir_aggregates ORDER BY node_id");
    std::vector<std::string> out;
    while (*st->step())
      out.push_back(std::to_string(st->col_i64(0)) + ":" + std::to_string(st->col_i64(1)) + "/" +
                    std::to_string(st->col_i64(2)) + "/" + std::to_string(st->col_i64(3)));
    return out;
  };
  auto expect_as_recomputed = [&](const char* after) {
    SCOPED_TRACE(after);
    const auto kept = totals();
    ASSERT_TRUE(index.recompute_aggregates(id1));
    EXPECT_EQ(kept, totals());
  };
  const auto before = totals();
  trash("d/e/f/w.bin");  // a file two folders down
  EXPECT_NE(totals(), before);
  expect_as_recomputed("a file");
  trash("d/e");  // a folder with a folder in it
  expect_as_recomputed("a folder");
  // Inside a caller's transaction the same.
  ASSERT_TRUE(index.exec("BEGIN"));
  ASSERT_TRUE(core::apply::delete_by_rel_path(index, id1, "a/b"));
  ASSERT_TRUE(index.exec("COMMIT"));
  expect_as_recomputed("in a transaction");
}

TEST_F(IndexAfterTrash, PathsTheIndexDoesNotHoldChangeNothing) {
  // Marked so that a needless rebuild would show.
  ASSERT_TRUE(index.exec("UPDATE dup_groups SET reclaimable = 99"));
  for (const std::string& p : {v2 + "/x.bin", v1 + "/not-indexed", v1 + "/d/none", v1, base + "/elsewhere"})
    EXPECT_TRUE(core::apply::sync_index_after_trash(index, p)) << p;
  EXPECT_EQ(names().size(), 7u);
  EXPECT_EQ(groups(), (std::vector<std::string>{"2|K|2|99", "4|H|3|99"}));
}

// When the connection that applies the draft holds the volume's nodes itself, the same clean-up runs
// there; on the registry, which holds no nodes, it changes nothing.
TEST_F(IndexAfterTrash, ApplyCleansTheIndexOfItsOwnConnection) {
  auto ins = db.prepare(
      "INSERT INTO nodes (volume_id, parent_id, name, path_hash, is_dir, size_logical) VALUES (?1, NULL, 'keep.bin', "
      "0, 0, 4)");
  ins->bind(1, id1);
  ASSERT_TRUE(ins->run());
  auto report = core::apply::apply_draft(db, approved({dr::Trash{v1 + "/keep.bin", 4}}));
  ASSERT_TRUE(report && report->ok);
  EXPECT_EQ(dbtest::count(db, "SELECT COUNT(*) FROM nodes"), 0);
  EXPECT_EQ(names().size(), 7u);  // another file's index is the caller's to clean
}

}  // namespace

int main(int argc, char** argv) { return testutil::run_with_throwaway_home(argc, argv); }
