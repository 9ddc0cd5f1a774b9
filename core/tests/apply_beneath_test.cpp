// Folders reached beneath a root's descriptor, and actions applied while another process swaps the
// folders on their way for links to the outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/apply/apply.hpp"
#include "core/apply/beneath.hpp"
#include "core/tests/apply_fixture.hpp"
#include "core/tests/throwaway_home.hpp"

namespace dr = core::draft;
namespace fs = std::filesystem;
using testutil::entry_exists;
using testutil::read_file;
using testutil::write_file;

namespace {

class Beneath : public testutil::ApplyFixture {
 protected:
  void SetUp() override {
    ApplyFixture::SetUp();
    write_file(v1 + "/a/b/file", "f");
    write_file(base + "/outside/secret", "s");
    fs::create_symlink(base + "/outside", v1 + "/a/out");
    fs::create_symlink(v1 + "/a/b", v1 + "/a/inside-link");
  }
  void TearDown() override { core::apply::force_stepwise_for_tests(false); }
};

TEST_F(Beneath, OnlyRealFoldersBelowTheRootAreOpened) {
  struct Case {
    const char* rel;
    int err;  // 0: opens
  } cases[] = {
      {"", 0},
      {"a", 0},
      {"a/b", 0},
      {"a//b/", 0},
      {"a/out", ELOOP},
      {"a/inside-link", ELOOP},
      {"a/b/file", ENOTDIR},
      {"a/none", ENOENT},
      {"a/../..", EXDEV},
  };
  for (bool stepwise : {false, true}) {
    core::apply::force_stepwise_for_tests(stepwise);
    auto root = core::apply::open_root(v1);
    ASSERT_TRUE(root) << root.error();
    for (const auto& c : cases) {
      auto fd = core::apply::open_dir(root->get(), c.rel);
      EXPECT_EQ(fd ? 0 : fd.error(), c.err) << c.rel << (stepwise ? " (stepwise)" : "");
    }
    // A root path with a link on it is refused too: roots are canonical.
    auto linked = core::apply::open_root(v1 + "/a/inside-link");
    EXPECT_EQ(linked ? 0 : linked.error(), ELOOP);
    // Making folders stops at a link as well, and makes nothing beyond it.
    auto made = core::apply::make_dirs(root->get(), "a/out/new");
    EXPECT_EQ(made ? 0 : made.error(), ELOOP);
    EXPECT_FALSE(entry_exists(base + "/outside/new"));
    made = core::apply::make_dirs(root->get(), stepwise ? "n1/n2" : "m1/m2");
    EXPECT_TRUE(made);
  }
  EXPECT_TRUE(fs::is_directory(v1 + "/n1/n2"));
  EXPECT_TRUE(fs::is_directory(v1 + "/m1/m2"));
}

// A loop swaps vol1/d, a real folder, with a link to a folder outside every root while one-action
// drafts that all name things below vol1/d are applied. Each action may fail, but none may reach the
// outside folder: nothing trashed from it, moved out of it, moved into it or made in it.
TEST_F(Beneath, ActionsNeverCrossTheRootWhileItsFoldersAreSwapped) {
  const int per_kind = 150;
  const std::string d = v1 + "/d", outside = base + "/outside";
  fs::create_directories(v1 + "/src");
  fs::create_directories(v1 + "/in");
  for (int k = 0; k < per_kind; ++k) {
    const std::string n = std::to_string(k);
    write_file(d + "/t" + n, "inside");
    write_file(d + "/p" + n, "inside");
    write_file(v1 + "/src/m" + n, "moved");
    write_file(outside + "/t" + n, "outside");
    write_file(outside + "/p" + n, "outside");
  }
  const auto outside_before = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }();

  std::vector<std::string> drafts;
  for (int k = 0; k < per_kind; ++k) {
    const std::string n = std::to_string(k);
    drafts.push_back(approved({dr::Trash{d + "/t" + n, 1}}));
    drafts.push_back(approved({dr::Move{d + "/p" + n, v1 + "/in/p" + n}}));
    drafts.push_back(approved({dr::Move{v1 + "/src/m" + n, d + "/m" + n}}));
    drafts.push_back(approved({dr::Mkdir{d + "/made" + n + "/deeper"}}));
  }

  fs::create_symlink(outside, v1 + "/swap");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (long i = 0; !stop.load() && i < 50'000'000; ++i)
      ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, (v1 + "/swap").c_str(), RENAME_EXCHANGE);
  });
  int failed = 0;
  for (const auto& id : drafts) {
    auto report = core::apply::apply_draft(db, id);
    ASSERT_TRUE(report) << report.error().text();
    failed += report->ok ? 0 : 1;
  }
  stop = true;
  swapper.join();
  if (testutil::is_symlink(d)) ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, (v1 + "/swap").c_str(), RENAME_EXCHANGE);

  std::vector<std::string> outside_after;
  for (const auto& e : fs::directory_iterator(outside)) outside_after.push_back(e.path().filename().string());
  std::sort(outside_after.begin(), outside_after.end());
  EXPECT_EQ(outside_after, outside_before);
  for (const auto& name : outside_after)
    if (name != "secret") {
      EXPECT_EQ(read_file(outside + "/" + name), "outside") << name;
    }
  // What reached the Trash came from inside, and its info file says so.
  for (const auto& e : fs::directory_iterator(testutil::home_trash() + "/files"))
    EXPECT_EQ(read_file(e.path().string()), "inside") << e.path();
  for (const auto& e : fs::directory_iterator(testutil::home_trash() + "/info"))
    EXPECT_NE(read_file(e.path().string()).find("Path=" + d + "/t"), std::string::npos) << e.path();
  for (const auto& e : fs::directory_iterator(v1 + "/in")) EXPECT_EQ(read_file(e.path().string()), "inside");
  std::cout << "[ swapped  ] " << failed << " of " << drafts.size() << " drafts refused while swapped\n";
}

}  // namespace

int main(int argc, char** argv) { return testutil::run_with_throwaway_home(argc, argv); }
