// Resolving every link on a path, also where a link's target has gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/apply/link_aliases.hpp"
#include "scan_tree.hpp"

using scan_test::TempDir;

TEST(LinkAliases, ResolveLinksFollowsEveryLinkOnThePath) {
  TempDir t;
  t.file("z/deep/a/x1", 1);
  t.link("alink", "z/deep/a");
  t.link("abs", (t / "z").string());
  t.link("gone", "z/trashed");  // its target is missing
  t.link("chain", "alink");
  t.link("loop", "loop");
  const std::string root = t.path().string();
  struct Case {
    const char* path;
    std::string want;
  } cases[] = {
      {"alink/x1", root + "/z/deep/a/x1"},
      {"chain/x1", root + "/z/deep/a/x1"},
      {"abs/deep/./a/../a/x1", root + "/z/deep/a/x1"},
      {"gone/x9", root + "/z/trashed/x9"},
      {"z/deep/a/x1", root + "/z/deep/a/x1"},
      {"missing/x", root + "/missing/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(core::apply::resolve_links(root + "/" + c.path), c.want);
  }
  // A link to itself ends after the limit, as its own unresolved path.
  EXPECT_EQ(core::apply::resolve_links(root + "/loop"), root + "/loop");
}
