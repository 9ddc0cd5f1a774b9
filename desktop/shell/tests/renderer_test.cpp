/*
 * Checks when the renderer code turns the DMABUF renderer off, when it reports the older one, and
 * which folders count as holding a usable render node. The first two are pure functions of an
 * optional environment value, so tables drive them. The node check runs against a scratch folder.
 */
#include "desktop/shell/renderer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using desktop::shell::dmabuf_renderer_off;
using desktop::shell::render_node_usable;

// Only an unset variable with no node gives true; a set but empty one still counts as a choice.
TEST(Renderer, TurnedOffOnlyWithoutARenderNodeAndWithoutAChoiceMade) {
  struct Case {
    std::optional<std::string> env;
    bool node;
    bool off;
  } cases[] = {
      {std::nullopt, false, true}, {std::nullopt, true, false}, {"0", false, false},  // the user's choice stands
      {"1", true, false},                                                             // already off; nothing to set
      {"", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(dmabuf_renderer_off(c.env, c.node), c.off) << c.env.value_or("(unset)");
}

TEST(Renderer, OlderRendererWheneverTheVariableIsSetToAnythingButZero) {
  struct Case {
    std::optional<std::string> env;
    bool older;
  } cases[] = {
      {std::nullopt, false}, {"0", false}, {"1", true}, {"", true}, {"yes", true}, {"00", true},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::shell::older_renderer(c.env), c.older) << c.env.value_or("(unset)");
}

TEST(Renderer, FindsOnlyRenderNodesThatOpen) {
  // The process id keeps parallel runs apart.
  const fs::path dir = fs::temp_directory_path() / ("renderer-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  EXPECT_FALSE(render_node_usable(dir));  // no such folder
  fs::create_directories(dir);
  std::ofstream(dir / "card0").put('x');
  EXPECT_FALSE(render_node_usable(dir));  // a card node is not a render node
  // An ordinary file passes, so the name and a successful open decide.
  std::ofstream(dir / "renderD128").put('x');
  EXPECT_TRUE(render_node_usable(dir));
  fs::remove_all(dir);
}
