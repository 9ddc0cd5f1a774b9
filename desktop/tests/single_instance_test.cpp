// One app per data folder, on real files, a real unix socket and real processes: a later start hands
// over to the one that holds the folder, a holder that died frees it, and nothing standing at the
// names in the folder is followed.
#include "desktop/app/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "core/tests/temp_dir.hpp"
#include "desktop/tests/child_process.hpp"

using desktest::Child;
using desktop::SingleInstance;
using Role = desktop::SingleInstance::Role;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A data folder as start-up makes it: private to the user.
fs::path private_folder(const testutil::TempDir& tmp, const std::string& name) {
  const fs::path dir = fs::path(tmp.path()) / name;
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  return dir;
}

// A later start claiming `dir` on a thread of its own, while this thread answers for `first` as the
// main loop would; answers the later start's role and how often the window was presented.
std::pair<Role, int> later_start_beside(SingleInstance& first, const fs::path& dir) {
  auto later = std::async(std::launch::async, [&] { return SingleInstance::claim(dir, 30s).role(); });
  int presented = 0;
  while (later.wait_for(0s) != std::future_status::ready) {
    pollfd p{first.listener(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) first.answer_waiting([&] { ++presented; });
  }
  return {later.get(), presented};
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode;
}

}  // namespace

TEST(SingleInstance, TheFirstStartHoldsTheFolderAndALaterOneHandsOverToItsWindow) {
  testutil::TempDir tmp;
  const fs::path dir = private_folder(tmp, "data");
  SingleInstance first = SingleInstance::claim(dir, 5s);
  ASSERT_EQ(first.role(), Role::First) << first.detail();
  EXPECT_GE(first.listener(), 0) << first.detail();
  EXPECT_TRUE(S_ISREG(mode_of(dir / desktop::kInstanceLockName)));
  EXPECT_EQ(mode_of(dir / desktop::kInstanceLockName) & 0777, 0600u);
  EXPECT_TRUE(S_ISSOCK(mode_of(dir / desktop::kInstanceSocketName)));
  EXPECT_EQ(mode_of(dir / desktop::kInstanceSocketName) & 0777, 0600u);

  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    const auto [role, presented] = later_start_beside(first, dir);
    EXPECT_EQ(role, Role::HandedOver);
    EXPECT_EQ(presented, 1);
  }
}

TEST(SingleInstance, DataFoldersApartNeverMeet) {
  testutil::TempDir tmp;
  SingleInstance a = SingleInstance::claim(private_folder(tmp, "a"), 5s);
  SingleInstance b = SingleInstance::claim(private_folder(tmp, "b"), 5s);
  EXPECT_EQ(a.role(), Role::First);
  EXPECT_EQ(b.role(), Role::First);
}

// The holder is another real process that holds the lock and answers nobody (util-linux flock).
TEST(SingleInstance, AHolderThatDoesNotAnswerEndsALaterStartAndItsDeathFreesTheFolder) {
  testutil::TempDir tmp;
  const fs::path dir = private_folder(tmp, "data");
  Child holder = desktest::flock_holder(dir / desktop::kInstanceLockName);
  ASSERT_EQ(holder.line(), "held");

  SingleInstance later = SingleInstance::claim(dir, 300ms);
  EXPECT_EQ(later.role(), Role::NoAnswer);
  EXPECT_NE(later.detail().find("did not answer"), std::string::npos) << later.detail();

  holder.kill_hard();
  SingleInstance next = SingleInstance::claim(dir, 5s);
  EXPECT_EQ(next.role(), Role::First) << next.detail();
  EXPECT_GE(next.listener(), 0);
}

// An app that is ending answers no more starts; one that comes then waits for it to be gone and takes
// the folder itself.
TEST(SingleInstance, AStartWhileTheHolderEndsTakesTheFolderOnceItHasGone) {
  testutil::TempDir tmp;
  const fs::path dir = private_folder(tmp, "data");
  auto ending = std::make_unique<SingleInstance>(SingleInstance::claim(dir, 5s));
  ASSERT_EQ(ending->role(), Role::First);
  ending->stop_listening();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / desktop::kInstanceSocketName)));

  auto later = std::async(std::launch::async, [&] {
    SingleInstance s = SingleInstance::claim(dir, 30s);
    return std::make_pair(s.role(), s.listener() >= 0);
  });
  EXPECT_EQ(later.wait_for(200ms), std::future_status::timeout) << "the later start did not wait";
  ending.reset();
  const auto [role, listens] = later.get();
  EXPECT_EQ(role, Role::First);
  EXPECT_TRUE(listens);
}

TEST(SingleInstance, NothingStandingAtItsNamesIsFollowed) {
  testutil::TempDir tmp;
  const fs::path outside = fs::path(tmp.path()) / "outside";
  std::ofstream(outside) << "keep";
  const auto outside_unchanged = [&] {
    std::ifstream in(outside);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text == "keep" && (mode_of(outside) & 0777) != 0600;
  };

  {
    SCOPED_TRACE("a link at the lock");
    const fs::path dir = private_folder(tmp, "lock-link");
    fs::create_symlink(outside, dir / desktop::kInstanceLockName);
    SingleInstance s = SingleInstance::claim(dir, 1s);
    EXPECT_EQ(s.role(), Role::Unguarded);
    EXPECT_FALSE(s.detail().empty());
    EXPECT_TRUE(outside_unchanged());
  }
  {
    SCOPED_TRACE("a link at the socket: the link goes, not what it names");
    const fs::path dir = private_folder(tmp, "socket-link");
    fs::create_symlink(outside, dir / desktop::kInstanceSocketName);
    SingleInstance s = SingleInstance::claim(dir, 1s);
    EXPECT_EQ(s.role(), Role::First);
    EXPECT_GE(s.listener(), 0) << s.detail();
    EXPECT_TRUE(S_ISSOCK(mode_of(dir / desktop::kInstanceSocketName)));
    EXPECT_TRUE(outside_unchanged());
  }
  {
    SCOPED_TRACE("a socket file a crashed app left");
    const fs::path dir = private_folder(tmp, "stale-socket");
    { SingleInstance crashed = SingleInstance::claim(dir, 1s); }  // closed without stop_listening
    ASSERT_TRUE(S_ISSOCK(mode_of(dir / desktop::kInstanceSocketName)));
    SingleInstance s = SingleInstance::claim(dir, 1s);
    EXPECT_EQ(s.role(), Role::First);
    EXPECT_GE(s.listener(), 0) << s.detail();
  }
  {
    SCOPED_TRACE("a data folder that is a link");
    const fs::path real = private_folder(tmp, "real");
    const fs::path dir = fs::path(tmp.path()) / "linked";
    fs::create_directory_symlink(real, dir);
    SingleInstance s = SingleInstance::claim(dir, 1s);
    EXPECT_EQ(s.role(), Role::Unguarded);
    EXPECT_FALSE(fs::exists(real / desktop::kInstanceLockName));
  }
  {
    SCOPED_TRACE("a data folder others may enter");
    const fs::path dir = private_folder(tmp, "open");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    SingleInstance s = SingleInstance::claim(dir, 1s);
    EXPECT_EQ(s.role(), Role::Unguarded);
    EXPECT_FALSE(fs::exists(dir / desktop::kInstanceLockName));
  }
}
