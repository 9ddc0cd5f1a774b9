/*
 * Pins the tables and decisions the shell starts from: the built-in context, the commands granted
 * to the page, the URLs handed to other programs, the navigation rules and the start arguments.
 * The tests call these functions directly with literal input and compare the results, without
 * opening a window. A deliberate change to a table or a rule therefore has to be made here as
 * well.
 */
#include "desktop/shell/app_config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "desktop/shell/nav_policy.hpp"

using namespace desktop::shell;

TEST(AppContext, IdentityAndWindow) {
  const Context c = build_context();
  EXPECT_EQ(c.product_name, "Varnholme");
  EXPECT_EQ(c.version, "0.1.9");
  EXPECT_EQ(c.identifier, "com.corbelian.varnholme");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.width, 1280);
  EXPECT_EQ(c.window.height, 800);
  EXPECT_EQ(c.window.min_width, 900);
  EXPECT_EQ(c.window.min_height, 600);
  EXPECT_TRUE(c.window.centred);
#ifdef NDEBUG
  // Release builds serve the embedded page; the development server is for debug builds only.
  EXPECT_FALSE(c.debug);
  EXPECT_EQ(c.page_url, "varnholme://localhost/index.html");
#endif
}

TEST(GrantedCommands, TableOfTheWindow) {
  const auto all = granted_commands();
  // The set drops repeats, so equal sizes below mean that no command is listed twice.
  const std::set<std::string_view> unique(all.begin(), all.end());
  EXPECT_EQ(all.size(), 107u);
  EXPECT_EQ(unique.size(), all.size());
  std::map<std::string, int> per_plugin;
  for (std::string_view c : all) {
    // Stops the test on a wrong prefix, because the next line cuts at a fixed offset of 7, the
    // length of "plugin:".
    ASSERT_TRUE(c.starts_with("plugin:")) << c;
    // For "plugin:window-state|filename" the bar is at 19, and 19 - 7 = 12 characters from offset
    // 7 give "window-state".
    ++per_plugin[std::string(c.substr(7, c.find('|') - 7))];
  }
  // These counts add up to the 107 above. Comparing whole maps also catches a plug-in that is
  // missing or new, which the total alone could hide.
  const std::map<std::string, int> expected{{"app", 8},          {"dialog", 3}, {"event", 4},   {"image", 5},
                                            {"menu", 22},        {"opener", 2}, {"path", 8},    {"process", 2},
                                            {"resources", 1},    {"tray", 12},  {"updater", 4}, {"webview", 4},
                                            {"window-state", 3}, {"window", 29}};
  EXPECT_EQ(per_plugin, expected);
}

TEST(GrantedCommands, CallsOfThePageAllowedOthersRefused) {
  for (const char* granted :
       {"plugin:app|version", "plugin:dialog|open", "plugin:event|listen", "plugin:event|unlisten",
        "plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart",
        "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize", "plugin:opener|open_url"}) {
    EXPECT_TRUE(is_granted("main", granted)) << granted;
    // The same command under another label must fail: a grant belongs to the window and the
    // command together.
    EXPECT_FALSE(is_granted("other", granted)) << granted;
  }
  // Several of these are near misses of granted names (a capital letter, a trailing space, no
  // "plugin:" prefix), so the match has to be exact.
  for (const char* refused :
       {"plugin:dialog|ask", "plugin:opener|open_path", "plugin:shell|execute", "plugin:fs|read_file",
        "plugin:app|Version", "plugin:app|version ", "app|version", "plugin:window|set_size", ""}) {
    EXPECT_FALSE(is_granted("main", refused)) << refused;
  }
}

TEST(OpenerScope, WebMailAndTelephoneOnly) {
  // The scheme and host may be in capitals, and plain http passes as well as https.
  for (const char* ok :
       {"https://example.org/a?b=c", "http://example.org", "HTTPS://EXAMPLE.ORG", "mailto:a@b.c", "tel:+905551112233"})
    EXPECT_TRUE(opener_allows(ok)) << ok;
  for (const char* no : {"file:///etc/passwd", "varnholme://localhost/index.html", "javascript:alert(1)", "ftp://x",
                         "https://", "mailto:", "", "https://a b", "https://a\nb", "smb://server/share", "/etc/passwd"})
    EXPECT_FALSE(opener_allows(no)) << no;
}

TEST(NavigationPolicy, DecisionTable) {
  const std::string_view origin = "varnholme://localhost";
  struct Case {
    const char* url;
    NavRequest request;
    bool link;
    NavDecision expected;
  };
  const Case cases[] = {
      {"varnholme://localhost/index.html", NavRequest::MainFrame, false, NavDecision::Allow},
      {"varnholme://LOCALHOST/index.html#x", NavRequest::MainFrame, true, NavDecision::Allow},
      {"varnholme://localhost/assets/a.js?x", NavRequest::SubFrame, false, NavDecision::Allow},
      {"https://example.org/", NavRequest::MainFrame, false, NavDecision::Refuse},
      {"https://example.org/", NavRequest::MainFrame, true, NavDecision::OpenExternally},
      {"mailto:a@b.c", NavRequest::MainFrame, true, NavDecision::OpenExternally},
      {"file:///etc/passwd", NavRequest::MainFrame, true, NavDecision::Refuse},
      {"https://example.org/", NavRequest::SubFrame, true, NavDecision::Refuse},
      {"varnholme://localhost.evil.example/", NavRequest::MainFrame, false, NavDecision::Refuse},
      {"varnholme://localhost@evil.example/", NavRequest::MainFrame, false, NavDecision::Refuse},
      {"varnholme://evil/index.html", NavRequest::MainFrame, false, NavDecision::Refuse},
      {"http://127.0.0.1:4370/", NavRequest::MainFrame, false, NavDecision::Refuse},
      {"about:blank", NavRequest::MainFrame, false, NavDecision::Refuse},
      {"data:text/html,<b>x</b>", NavRequest::MainFrame, false, NavDecision::Refuse},
      {"varnholme://localhost/index.html", NavRequest::NewWindow, true, NavDecision::Refuse},
      {"https://example.org/", NavRequest::NewWindow, false, NavDecision::OpenExternally},
      {"javascript:alert(1)", NavRequest::NewWindow, true, NavDecision::Refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(decide_navigation(c.url, c.request, c.link, origin), c.expected);
  }
  // A debug build's page lives on the development server, and only there.
  EXPECT_EQ(
      decide_navigation("http://127.0.0.1:4370/src/main.tsx", NavRequest::MainFrame, false, "http://127.0.0.1:4370"),
      NavDecision::Allow);
  // Only the port differs from the origin, 4371 against 4370, and that is enough to refuse.
  EXPECT_EQ(decide_navigation("http://127.0.0.1:4371/", NavRequest::MainFrame, false, "http://127.0.0.1:4370"),
            NavDecision::Refuse);
}

TEST(StartArgs, OnlyTheExactAutomationArgumentAllowsAutomation) {
  struct Case {
    const char* name;
    std::vector<const char*> argv;
    bool automation;
  };
  // The argument must match as a whole word at any place after the first; argv[0] is the program
  // name and does not count, even when it reads "--automation".
  const Case cases[] = {
      {"no arguments", {"varnholme"}, false},
      {"started by the driver", {"varnholme", "--automation"}, true},
      {"among other arguments", {"varnholme", "--other", "--automation", "x"}, true},
      {"a longer word", {"varnholme", "--automation=1"}, false},
      {"a single dash", {"varnholme", "-automation"}, false},
      {"the program name itself", {"--automation"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These vectors carry no terminating null pointer, unlike the argv of main, so the parser has
    // to stop by the count.
    const StartOptions options = parse_start_args(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(options.automation, c.automation);
    // A restart starts the process the same way.
    const std::vector<std::string> again = start_args(options);
    // start_args() leaves out the program name, so one is put in front; otherwise the parser would
    // take the first real argument for it.
    std::vector<const char*> argv{"varnholme"};
    // The pointers refer to the strings in `again`, which must stay unchanged until the parse
    // below is done.
    for (const std::string& a : again) argv.push_back(a.c_str());
    EXPECT_EQ(parse_start_args(static_cast<int>(argv.size()), argv.data()).automation, c.automation);
  }
}
