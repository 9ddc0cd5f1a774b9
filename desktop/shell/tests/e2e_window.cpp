// Starts the real executable twice in a real window (the test runs under Xvfb) with throw-away home
// and XDG directories, lets its test hook run e2e_probe.js in the loaded page, and checks what the
// page saw. The screenshot of the first run is kept under build/artifacts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "varnholme/build_config.hpp"

extern char** environ;

namespace fs = std::filesystem;
using util::json;

namespace {

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class E2eWindow : public ::testing::Test {
 protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "varnholme-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        for (const char* d : {"home", "data", "config", "cache", "out1", "out2"}) fs::create_directories(root_ / d);
    }
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(root_, ec);
    }

    // Runs the executable once; answers its exit status and the hook's result.
    std::pair<int, json> run_app(const std::string& out, const json& settings = json::object()) {
        const fs::path probe = root_ / (out + "-probe.js");
        std::ofstream(probe, std::ios::binary)
            << "const E2E = " << util::dump(settings) << ";\n"
            << read_text(std::string(VARNHOLME_SOURCE_DIR) + "/desktop/shell/tests/e2e_probe.js");
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            for (const char* drop : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=",
                                     "VARNHOLME_E2E_PROBE=", "VARNHOLME_E2E_OUT="})
                if (v.starts_with(drop)) v.clear();
            if (!v.empty()) env.push_back(v);
        }
        env.push_back("HOME=" + (root_ / "home").string());
        env.push_back("XDG_DATA_HOME=" + (root_ / data_home_).string());
        env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
        env.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
        env.push_back("VARNHOLME_E2E_PROBE=" + probe.string());
        env.push_back("VARNHOLME_E2E_OUT=" + (root_ / out).string());
        env.push_back("NO_AT_BRIDGE=1");
        env.push_back("GTK_A11Y=none");
        std::vector<char*> envp;
        for (std::string& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string exe = VARNHOLME_EXE;
        char* argv[] = {exe.data(), nullptr};
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        const std::string err = (root_ / (out + "-stderr.txt")).string();
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, exe.c_str(), &files, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&files);
        if (spawned != 0) return {-1, nullptr};
        int status = 0;
        waitpid(pid, &status, 0);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        json result = json::parse(read_text(root_ / out / "result.json"), nullptr, false);
        return {code, result.is_discarded() ? json(nullptr) : result};
    }

    fs::path root_;
    std::string data_home_ = "data";
};

TEST_F(E2eWindow, PageBridgePolicyAndSecondStart) {
    fs::create_directories(root_ / "scanme" / "sub");
    std::ofstream(root_ / "scanme" / "a.txt") << "alpha";
    std::ofstream(root_ / "scanme" / "sub" / "b.txt") << "beta";
    auto [code, first] = run_app("out1", json{{"scanRoot", (root_ / "scanme").string()}});
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(first.is_object()) << "no result from the page";
    SCOPED_TRACE(first.dump(2));
    EXPECT_FALSE(first.contains("timed_out_at_step"));
    EXPECT_EQ(first.value("page", ""), "varnholme://localhost/index.html");

    // The data directory was created by the setup hook.
    EXPECT_TRUE(fs::is_directory(root_ / "data" / "com.corbelian.varnholme"));

    const json& p = first["probe"];
    ASSERT_TRUE(p.is_object());
    EXPECT_TRUE(p["bridge"].get<bool>());
    EXPECT_TRUE(p["hasInline"].get<bool>());
    // The inline script ran at load: nothing was refused then and it set the theme.
    EXPECT_EQ(p["violationsAtLoad"], json::array());
    EXPECT_TRUE(p["theme"].is_string());
    // Its exact text is allowed again, the text changed by one byte is refused.
    ASSERT_EQ(p["inlineViolations"].size(), 1u);
    EXPECT_TRUE(p["changedRefusedBy"].get<std::string>().starts_with("script-src"));
    EXPECT_EQ(p["remoteFetch"], "blocked");
    EXPECT_EQ(p["remoteImage"], "blocked");
    EXPECT_EQ(p["dataImage"], "loaded");
    // Refused by the policy, not merely unreachable.
    const json& refused = p["directivesRefused"];
    EXPECT_NE(std::find(refused.begin(), refused.end(), json("img-src")), refused.end());
    EXPECT_NE(std::find(refused.begin(), refused.end(), json("connect-src")), refused.end());

    EXPECT_EQ(p["version"], "0.1.9");
    EXPECT_EQ(p["askRefused"], "plugin:dialog|ask not allowed on window \"main\"");
    EXPECT_TRUE(p["fileUrlRefused"].is_string());
    EXPECT_EQ(p["unknownCommand"], "Command Core_Version not found");
    EXPECT_EQ(p["coreVersion"], "0.1.0");
    ASSERT_TRUE(p["updateCheck"].is_string());
    if (std::string(varnholme::build::update_manifest_url).empty()) {
        EXPECT_NE(p["updateCheck"].get<std::string>().find("endpoint"), std::string::npos);
    }
    EXPECT_EQ(p["tokenless"], "0invalid bridge message");
    EXPECT_EQ(p["dialogBadOption"],
              "invalid args `directory` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(p["deepMessage"], "0invalid bridge message: nested deeper than 64 levels");
    EXPECT_EQ(p["deepArgs"], "invalid bridge message: nested deeper than 64 levels");
    EXPECT_EQ(p["pageEvent"], (json{{"n", 1}, {"text", "ğüş"}}));
    EXPECT_TRUE(p["storedBefore"].is_null());

    // The scan's final event came from its job thread through the main loop to the page.
    const json& scan = p["scan"];
    ASSERT_TRUE(scan.is_object());
    EXPECT_EQ(scan["payload"]["job_id"], scan["jobId"]);
    EXPECT_EQ(scan["payload"]["volume_id"], scan["volumeId"]);
    EXPECT_EQ(scan["payload"]["cancelled"], false);
    EXPECT_EQ(scan["payload"]["files_seen"], 2);
    EXPECT_EQ(scan["top"], (json{"a.txt", "sub"}));
    EXPECT_TRUE(fs::exists(root_ / "data" / "com.corbelian.varnholme" / "registry.db"));

    // The remote navigation was refused and the page stayed.
    EXPECT_EQ(first.value("refused", ""), "https://example.invalid/e2e");
    EXPECT_FALSE(first.contains("navigated_away_to"));
    EXPECT_EQ(first.value("href_after", ""), "varnholme://localhost/index.html");

    EXPECT_TRUE(first.value("screenshot", false));
    std::error_code ec;
    fs::create_directories(VARNHOLME_ARTIFACTS, ec);
    fs::copy_file(root_ / "out1" / "window.png", fs::path(VARNHOLME_ARTIFACTS) / "window.png",
                  fs::copy_options::overwrite_existing, ec);

    // Closing saved the window state.
    json state = json::parse(read_text(root_ / "config" / "com.corbelian.varnholme" / ".window-state.json"), nullptr,
                             false);
    ASSERT_TRUE(state.is_object());
    ASSERT_TRUE(state.contains("main"));
    // The screen (1600 x 1000) holds the configured size, so the fit left it alone.
    EXPECT_EQ(state["main"]["width"], 1280);
    EXPECT_EQ(state["main"]["height"], 800);
    EXPECT_EQ(state["main"]["maximized"], false);

    // A second start keeps the page's local storage.
    auto [code2, second] = run_app("out2");
    ASSERT_EQ(code2, 0);
    ASSERT_TRUE(second.is_object());
    EXPECT_EQ(second["probe"].value("storedBefore", ""), "kept");
    // ... and reopens the window where it was.
    json state2 = json::parse(read_text(root_ / "config" / "com.corbelian.varnholme" / ".window-state.json"),
                              nullptr, false);
    EXPECT_EQ(state2, state);
}

// process|restart ends the loop and executes the installed executable again in the same process.
TEST_F(E2eWindow, RestartRunsTheExecutableAgain) {
    auto [code, result] = run_app("out1", json{{"restart", true}});
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["probe"], (json{{"restarted", true}, {"version", "0.1.9"}})) << result.dump(2);
}

// A data directory that cannot be created ends start-up with the I/O error before any command runs.
TEST_F(E2eWindow, UnusableDataDirectoryEndsStartUp) {
    std::ofstream(root_ / "not-a-dir") << "x";
    data_home_ = "not-a-dir";
    auto [code, result] = run_app("out1");
    EXPECT_EQ(code, 101);
    EXPECT_TRUE(result.is_null());
    EXPECT_NE(read_text(root_ / "out1-stderr.txt").find("Not a directory (os error 20)"), std::string::npos)
        << read_text(root_ / "out1-stderr.txt");
}

// Run under a 1280 x 720 screen: the 1280 x 800 window is taller than the work area, so it gets 90 %
// of it and is centred.
TEST_F(E2eWindow, FitsToASmallScreen) {
    auto [code, result] = run_app("out1");
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(result.is_object());
    json state = json::parse(read_text(root_ / "config" / "com.corbelian.varnholme" / ".window-state.json"), nullptr,
                             false);
    ASSERT_TRUE(state.is_object()) << result.dump(2);
    EXPECT_EQ(state["main"]["width"], 1152);
    EXPECT_EQ(state["main"]["height"], 648);
    EXPECT_EQ(state["main"]["x"], 64);
    EXPECT_EQ(state["main"]["y"], 36);
}

}  // namespace
