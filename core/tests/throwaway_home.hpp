#pragma once
// Tests that use the real Trash run with HOME and XDG_DATA_HOME in a fresh directory, set before GLib
// first reads them (it keeps them for the life of the process). Use as the test executable's main.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testutil {

// The Trash that trashing on the home file system fills.
inline std::string home_trash() { return std::string(std::getenv("XDG_DATA_HOME")) + "/Trash"; }

inline int run_with_throwaway_home(int argc, char** argv) {
  const char* env = std::getenv("TMPDIR");
  std::string tmpl = std::string(env && *env ? env : "/tmp") + "/varnholme-home-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return 2;
  const std::string home = tmpl;
  std::filesystem::create_directories(home + "/.local/share");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}

}  // namespace testutil
