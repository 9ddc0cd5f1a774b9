/*
 * Exercises the path allowlist in core::security against real folders and symbolic links in a
 * temporary directory, and its text-only helpers against plain strings. The fixture builds the
 * tree and canonicalizes the roots, so its tests start from an already resolved root list.
 * Expected results are written as templates, expanded for the current directory and compared with
 * a one-line text form of the actual result, so successes and errors share one table. The
 * remaining tests need no such tree: they cover an empty root list, component-wise comparison,
 * lexical normalization and the canonicalizing of roots.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/security/allowlist.hpp"
#include "core/tests/temp_dir.hpp"

using namespace std::string_literals;
namespace security = core::security;
namespace fs = std::filesystem;
using testutil::TempDir;

namespace {

// Turns a table template into a concrete string: with base "/tmp/t1", "{B}/Vol" becomes
// "/tmp/t1/Vol". Text without a placeholder, such as "../x", comes back unchanged.
std::string fill(std::string s, const std::string& base, const std::string& real_base) {
  auto put = [&](const std::string& key, const std::string& value) {
    // Each pass searches again from the start of the string, so a value must not contain its own
    // key or the loop would not end.
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  };
  put("{B}", base);
  put("{R}", real_base);
  return s;
}

// The "ok " prefix keeps a returned path distinct from an error text, so one string comparison
// checks both the status and its content.
std::string outcome(const core::Result<std::string>& r) { return r ? "ok " + *r : r.error().text(); }

// {B}/Vol/Data, {B}/Vol/Other and {B}/Vol/Data/Inner are roots; Data is registered through the
// symbolic link {B}/VolLink. {B}/Vol/Database and {B}/outside are not roots.
class AllowlistTree : public ::testing::Test {
 protected:
  void SetUp() override {
    B = tmp.path();
    // The tests keep two spellings of the same directory because error messages quote the path as
    // the caller gave it, while successful results are in resolved form. They differ when the
    // temporary directory is itself reached through a link.
    R = testutil::real(B);
    for (auto d : {"Vol/Data/Inner", "Vol/Database", "Vol/Other", "outside"}) fs::create_directories(tmp / d);
    testutil::write_file(tmp / "Vol/Data/file.txt", "x");
    testutil::write_file(tmp / "Vol/Other/t.txt", "t");
    testutil::write_file(tmp / "outside/secret", "s");
    fs::create_symlink(tmp / "outside/secret", tmp / "Vol/Data/link_out");
    fs::create_symlink(tmp / "Vol/Other/t.txt", tmp / "Vol/Data/link_in");
    // The target is never created, so this link exists while following it leads nowhere.
    fs::create_symlink(tmp / "nowhere", tmp / "Vol/Data/dangling");
    fs::create_symlink(tmp / "outside", tmp / "Vol/Data/dir_out");
    fs::create_symlink(tmp / "Vol/Other", tmp / "Vol/Data/to_root");
    fs::create_symlink(tmp / "Vol", tmp / "VolLink");
    // This has to come after the links are made, because the first root is reached through VolLink
    // and can only be resolved once that link exists.
    auto canon = security::canonicalize_roots({tmp / "VolLink/Data", tmp / "Vol/Other", tmp / "Vol/Data/Inner"});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // root list by accident.
    ASSERT_TRUE(canon) << canon.error().text();
    roots = *canon;
  }
  TempDir tmp;
  std::string B, R;
  std::vector<std::string> roots;
};

// Runs both checks on each path, since they differ only in how the last component is treated. For
// to_root, the whole form follows the link to {R}/Vol/Other, which is itself a root and so not
// strictly below one, and is refused; the entry form stays at {R}/Vol/Data/to_root, below Data,
// and is accepted.
TEST_F(AllowlistTree, ResolvesAndChecksEveryPathForm) {
  const std::string escapes = "path escapes volume root: ";
  struct Case {
    const char* path;
    std::string whole;  // ensure_under_roots: the entry's target
    std::string entry;  // ensure_entry_under_roots: the entry itself
  } cases[] = {
      {"{B}/Vol/Data/file.txt", "ok {R}/Vol/Data/file.txt", "ok {R}/Vol/Data/file.txt"},
      {"{B}/Vol/./Data//file.txt", "ok {R}/Vol/Data/file.txt", "ok {R}/Vol/Data/file.txt"},
      {"{B}/VolLink/Data/file.txt", "ok {R}/Vol/Data/file.txt", "ok {R}/Vol/Data/file.txt"},
      // a root itself, with or without a trailing '/', also when it lies inside another root
      {"{B}/Vol/Data", escapes + "{B}/Vol/Data", escapes + "{B}/Vol/Data"},
      {"{B}/Vol/Data/", escapes + "{B}/Vol/Data/", escapes + "{B}/Vol/Data/"},
      {"{B}/Vol/Data/Inner", escapes + "{B}/Vol/Data/Inner", escapes + "{B}/Vol/Data/Inner"},
      {"{B}/Vol/Data/Inner/f", "ok {R}/Vol/Data/Inner/f", "ok {R}/Vol/Data/Inner/f"},
      // component prefix, not text prefix
      {"{B}/Vol/Database/x", escapes + "{B}/Vol/Database/x", escapes + "{B}/Vol/Database/x"},
      {"{B}/Vol", escapes + "{B}/Vol", escapes + "{B}/Vol"},
      // ".." is refused before the disk is asked, even when it would stay inside
      {"{B}/Vol/Data/../Data/file.txt", escapes + "{B}/Vol/Data/../Data/file.txt",
       escapes + "{B}/Vol/Data/../Data/file.txt"},
      {"../x", escapes + "../x", escapes + "../x"},
      {"docs/a.txt", "invalid argument: path must be absolute: docs/a.txt",
       "invalid argument: path must be absolute: docs/a.txt"},
      {"", "invalid argument: path must be absolute: ", "invalid argument: path must be absolute: "},
      {"/", escapes + "/", escapes + "/"},
      // symbolic links: the whole form follows them, the entry form names the link itself
      {"{B}/Vol/Data/link_out", escapes + "{B}/Vol/Data/link_out", "ok {R}/Vol/Data/link_out"},
      {"{B}/Vol/Data/link_in", "ok {R}/Vol/Other/t.txt", "ok {R}/Vol/Data/link_in"},
      {"{B}/Vol/Data/to_root", escapes + "{B}/Vol/Data/to_root", "ok {R}/Vol/Data/to_root"},
      {"{B}/Vol/Data/dangling", "ok {R}/Vol/Data/dangling", "ok {R}/Vol/Data/dangling"},
      // a link in the parent is always followed
      {"{B}/Vol/Data/dir_out/secret", escapes + "{B}/Vol/Data/dir_out/secret", escapes + "{B}/Vol/Data/dir_out/secret"},
      {"{B}/Vol/Data/to_root/t.txt", "ok {R}/Vol/Other/t.txt", "ok {R}/Vol/Other/t.txt"},
      // not there yet: resolved through the nearest existing ancestor
      {"{B}/Vol/Data/new/sub", "ok {R}/Vol/Data/new/sub", "ok {R}/Vol/Data/new/sub"},
      {"{B}/Vol/Data/file.txt/x", "ok {R}/Vol/Data/file.txt/x", "ok {R}/Vol/Data/file.txt/x"},
      {"{B}/Vol/Data/dir_out/new/sub", escapes + "{B}/Vol/Data/dir_out/new/sub",
       escapes + "{B}/Vol/Data/dir_out/new/sub"},
  };
  for (const auto& c : cases) {
    const std::string path = fill(c.path, B, R);
    // The unexpanded template is printed on failure, which identifies the table row whatever the
    // temporary directory is called.
    EXPECT_EQ(outcome(security::ensure_under_roots(path, roots)), fill(c.whole, B, R)) << c.path;
    EXPECT_EQ(outcome(security::ensure_entry_under_roots(path, roots)), fill(c.entry, B, R)) << c.path;
  }
}

TEST_F(AllowlistTree, NulIsRefusedBeforeAnythingElseButTheRootCheck) {
  // The s suffix keeps the bytes after the NUL; a plain literal would end at "a". The path also
  // holds "..", so getting the NUL message shows that the NUL check runs before the ".." check.
  const std::string path = B + "/Vol/Data/a\0/../b"s;
  EXPECT_EQ(outcome(security::ensure_under_roots(path, roots)), "invalid argument: path contains NUL");
  EXPECT_EQ(outcome(security::ensure_entry_under_roots(path, roots)), "invalid argument: path contains NUL");
}

TEST(Allowlist, EmptyRootListIsCheckedFirst) {
  using namespace std::string_literals;
  // Three of these would fail another check, for "..", for NUL or for being relative, and the last
  // is an ordinary absolute path. The same message for all four shows that the root list is looked
  // at first.
  for (std::string path : {"/a/../b"s, "x\0y"s, "relative"s, "/tmp/x"s}) {
    EXPECT_EQ(outcome(security::ensure_under_roots(path, {})),
              "invalid argument: no volume roots registered for allowlist");
    EXPECT_EQ(outcome(security::ensure_entry_under_roots(path, {})),
              "invalid argument: no volume roots registered for allowlist");
  }
}

// Compares text only, so the paths need not exist. Equal paths are not "under", with or without a
// trailing '/', and letter case counts. "/Vol/ab" starts with the text "/Vol/a", but its second
// component is "ab", so it is outside; "/Vol/./a/x" is inside because "." components do not count.
TEST(Allowlist, StrictlyUnderComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool under;
  } cases[] = {
      {"/Vol/a/x", "/Vol/a", true},
      {"/Vol/a/x/y", "/Vol/a/", true},
      {"/Vol/a", "/Vol/a", false},
      {"/Vol/a/", "/Vol/a", false},
      {"/Vol/a", "/Vol/a/", false},
      {"/Vol/ab", "/Vol/a", false},
      {"/Vol/Database/x", "/Vol/Data", false},
      {"/Vol/A/x", "/Vol/a", false},
      {"/Vol", "/Vol/a", false},
      {"/Vol/./a/x", "/Vol/a", true},
      {"Vol/a/x", "/Vol/a", false},
      {"/x", "/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(security::is_path_strictly_under_root(c.path, c.root), c.under) << c.path << " under " << c.root;
}

// A ".." removes the component before it and has no effect at the top: in "/a/b/../../.." the
// first two cancel b and a, and the third leaves "/". Relative input stays relative, and repeated
// or trailing slashes disappear.
TEST(Allowlist, NormalizeLexically) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/./b/../c", "/a/c"}, {"/..", "/"}, {"/a/b/../../..", "/"}, {"//a//b/", "/a/b"},
      {"a/../b", "b"},         {"/", "/"},   {"/a/.", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(security::normalize_lexically(c.in), c.out) << c.in;
}

TEST(Allowlist, CanonicalizeRoots) {
  TempDir tmp;
  const std::string R = testutil::real(tmp.path());
  fs::create_directories(tmp / "real");
  fs::create_symlink(tmp / "real", tmp / "alias");

  // Order kept; a link gives its target; a missing absolute folder keeps its lexical form.
  auto roots = security::canonicalize_roots({tmp / "alias", tmp / "gone/./x/..", tmp / "real/"});
  ASSERT_TRUE(roots) << roots.error().text();
  // Duplicates are not merged: the alias and "real/" both yield R + "/real" and keep their places.
  // In "gone/./x/.." the ".." cancels x, leaving "gone", still below the unresolved tmp.path()
  // because there was no folder to resolve.
  EXPECT_EQ(*roots, (std::vector<std::string>{R + "/real", tmp.path() + "/gone", R + "/real"}));

  // A root whose folder is missing still admits paths below its text.
  auto inside = security::ensure_under_roots(tmp / "gone/f", {tmp / "gone"});
  ASSERT_TRUE(inside) << inside.error().text();
  // The root was passed in its unresolved spelling, yet the result starts with R, so the match has
  // to hold even where the two spellings differ.
  EXPECT_EQ(*inside, R + "/gone/f");

  // One bad root fails the entire call, although the first is valid. Unlike the missing absolute
  // folder above, a missing relative one is refused, and the message names the root as it was
  // given.
  auto rel = security::canonicalize_roots({tmp / "real", "no-such-root/x"});
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().text(), "invalid argument: volume root no-such-root/x: volume root missing: no-such-root/x");

  using namespace std::string_literals;
  // Cut at the NUL, this string would name the existing folder "real" and pass as a good root, so
  // the full length of the string has to be examined.
  auto nul = security::canonicalize_roots({tmp / "real" + "\0/etc"s});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, core::ErrorKind::InvalidArgument);
}

}  // namespace
