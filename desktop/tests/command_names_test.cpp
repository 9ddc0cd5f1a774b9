// The front end's command wrappers against the real command table: the page lists the names it
// calls in web/src/lib/commandNames.json, with the ones the desktop does not answer yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/bridge/dispatch.hpp"
#include "util/json.hpp"

namespace {

struct FrontEndNames {
  std::vector<std::string> wrapped;
  std::vector<std::string> not_yet_built;
};

FrontEndNames read_front_end_names() {
  std::ifstream in(std::string(VARNHOLME_SOURCE_DIR) + "/web/src/lib/commandNames.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = util::json::parse(text.str());
  return {doc.at("wrapped").get<std::vector<std::string>>(), doc.at("notYetBuilt").get<std::vector<std::string>>()};
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(CommandNames, EveryWrapperNamesACommandOfTheTableOrOneListedAsNotYetBuilt) {
  const FrontEndNames page = read_front_end_names();
  const std::vector<std::string> table = desktop::command_names();
  ASSERT_FALSE(page.wrapped.empty());
  for (const std::string& name : page.wrapped)
    EXPECT_TRUE(contains(table, name) || contains(page.not_yet_built, name))
        << name << " is called by the page but answered by no command";
}

TEST(CommandNames, NothingListedAsNotYetBuiltIsInTheTable) {
  const FrontEndNames page = read_front_end_names();
  const std::vector<std::string> table = desktop::command_names();
  for (const std::string& name : page.not_yet_built) {
    EXPECT_FALSE(contains(table, name)) << name << " is built now: take it off notYetBuilt";
    EXPECT_TRUE(contains(page.wrapped, name)) << name << " is listed as not yet built but no wrapper calls it";
  }
}

TEST(CommandNames, TheTableListsItsNamesSortedAndOnce) {
  const std::vector<std::string> table = desktop::command_names();
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
  EXPECT_EQ(std::adjacent_find(table.begin(), table.end()), table.end());
  EXPECT_TRUE(contains(table, "query_children"));
}

// The dispatch fuzz target starts from one seed per command (fuzz/corpus/dispatch, a file named after
// the command holding its name and arguments), so a run of minutes reaches every handler; a seed naming
// no command would only ever try the not-found answer, which the one seed "unknown_command" does.
TEST(CommandNames, EveryCommandHasADispatchSeedAndEverySeedNamesOne) {
  const std::filesystem::path corpus = std::filesystem::path(VARNHOLME_SOURCE_DIR) / "fuzz/corpus/dispatch";
  const std::vector<std::string> table = desktop::command_names();
  std::vector<std::string> seeded;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string file = entry.path().filename().string();
    std::ifstream in(entry.path());
    std::string first_line;
    std::getline(in, first_line);
    if (file == "unknown_command") {
      EXPECT_FALSE(contains(table, first_line)) << first_line;
      continue;
    }
    EXPECT_EQ(first_line, file) << "the seed " << file << " is named after another command";
    EXPECT_TRUE(contains(table, first_line)) << "the seed " << file << " names no command";
    seeded.push_back(first_line);
  }
  for (const std::string& name : table) EXPECT_TRUE(contains(seeded, name)) << name << " has no dispatch seed";
}

}  // namespace
