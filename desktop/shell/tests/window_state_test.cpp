/*
 * Saves and loads window geometry in a JSON file that holds one entry per window name, and checks
 * what happens when that file is missing, damaged or cannot be written. Each test gets its own
 * temporary folder. Loading answers with an empty optional for anything unusable, while saving
 * answers with an empty optional on success and an error otherwise.
 */
#include "desktop/shell/window_state.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

using namespace desktop::shell;
namespace fs = std::filesystem;

namespace {

class WindowStateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "varnholme-ws-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The "cfg" folder is not created here, so a test starts with neither file nor folder until it
    // calls write().
    file_ = dir_ / "cfg" / std::string(window_state_file_name);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_) << text;
  }
  fs::path dir_, file_;
};

}  // namespace

TEST_F(WindowStateFile, SavedStateComesBackAndOtherWindowsAreKept) {
  EXPECT_EQ(load_window_state(file_, "main"), std::nullopt);
  write(R"({"other":{"width":1,"height":2,"x":3,"y":4,"maximized":false,"extra":true}})");
  // A negative position is valid and must come back unchanged.
  const WindowState s{1300, 820, -20, 40, true};
  EXPECT_EQ(save_window_state(file_, "main", s), std::nullopt);
  EXPECT_EQ(load_window_state(file_, "main"), s);
  // The unknown "extra" field does not stop the entry from loading.
  EXPECT_EQ(load_window_state(file_, "other"), (WindowState{1, 2, 3, 4, false}));
  EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));
}

TEST_F(WindowStateFile, DamagedFileIsIgnored) {
  // One bad or absent field discards the whole entry; nothing is filled in with a default.
  for (const char* text : {"", "not json", "[]", R"({"main":[]})",
                           R"({"main":{"width":"1300","height":800,"x":0,"y":0,"maximized":false}})",
                           R"({"main":{"width":0,"height":800,"x":0,"y":0,"maximized":false}})",
                           R"({"main":{"width":1300,"height":800,"x":0,"y":0}})"}) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_EQ(load_window_state(file_, "main"), std::nullopt);
  }
  // Saving over a damaged file replaces it.
  EXPECT_EQ(save_window_state(file_, "main", {900, 600, 0, 0, false}), std::nullopt);
  EXPECT_EQ(load_window_state(file_, "main"), (WindowState{900, 600, 0, 0, false}));
}

TEST_F(WindowStateFile, UnwritableDirectoryAnswersTheError) {
  write("{}");
  // The parent is a regular file, so the save fails even for root, which permission bits would not
  // stop.
  const fs::path blocked = file_.parent_path() / "file-not-dir" / "x.json";
  std::ofstream(file_.parent_path() / "file-not-dir") << "x";
  EXPECT_NE(save_window_state(blocked, "main", {900, 600, 0, 0, false}), std::nullopt);
}

TEST_F(WindowStateFile, ANumberBeyondADoubleReadsAsNoState) {
  // The largest double is about 1.8e308, so 1e340 has no finite value.
  write(R"({"main":{"width":1e340,"height":600,"x":0,"y":0,"maximized":false}})");
  EXPECT_EQ(load_window_state(file_, "main"), std::nullopt);
}

TEST_F(WindowStateFile, ADeeplyNestedFileReadsAsNoStateAndIsReplaced) {
  // The "main" entry is valid by itself; the nesting sits in "other", yet it makes the whole file
  // unreadable. The next save must still work.
  std::string deep = R"({"main":{"width":800,"height":600,"x":0,"y":0,"maximized":false},"other":)";
  for (int i = 0; i < 100'000; ++i) deep += "[";
  deep += std::string(100'000, ']') + "}";
  write(deep);
  EXPECT_EQ(load_window_state(file_, "main"), std::nullopt);
  const WindowState s{900, 700, 5, 6, false};
  EXPECT_EQ(save_window_state(file_, "main", s), std::nullopt);
  EXPECT_EQ(load_window_state(file_, "main"), s);
}
