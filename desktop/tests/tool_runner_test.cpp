// The assistant's tools against a real data directory, a real folder tree, real scan and hash jobs
// and real drafts; and a hostile model whose calls must all end as errors it reads, with the disk
// unchanged.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/draft/store.hpp"
#include "desktop/assistant/tool_runner.hpp"
#include "desktop/tests/assistant_fixture.hpp"
#include "llm/tools.hpp"

using namespace desktop;
using namespace desktop::assistant;
using desktest::json;

namespace {

namespace fs = std::filesystem;

// Every path under a directory with its content (or link target), to show nothing changed.
std::map<std::string, std::string> disk_state(const fs::path& root) {
  // The iterator lists links to directories without entering them, so a tree behind a link is not
  // part of the result and has to be captured on its own.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    // Links are tested first, through symlink_status, because is_regular_file follows a link and
    // would record the target's content in place of the link.
    if (fs::is_symlink(fs::symlink_status(p)))
      out[p.string()] = "-> " + fs::read_symlink(p).string();
    else if (fs::is_regular_file(p))
      out[p.string()] = desktest::read_file(p);
    else
      out[p.string()] = "dir";
  }
  return out;
}

// Each test gets its own desk, folder tree and tool context. The context carries state from one
// tool call to the next, such as the turn's volume and draft, so the order of calls inside a test
// matters.
class Tools : public ::testing::Test {
 protected:
  // The sizes are picked for the assertions: two files with the same 10 bytes form the one
  // duplicate pair, and the others have 5, 4096 and 1 bytes. `outside` lies beside the root and is
  // reachable through "..", and through link-out. The volume is registered but not scanned, so
  // there is no index yet.
  Tools() {
    root = fs::path(desk.tmp.path()) / "home";
    outside = fs::path(desk.tmp.path()) / "outside";
    desktest::write(root / "docs/a.txt", "same bytes");
    desktest::write(root / "docs/b.txt", "same bytes");
    desktest::write(root / "docs/deep/c.txt", "other");
    desktest::write(root / "big.bin", std::string(4096, 'x'));
    desktest::write(root / ".hidden/h.txt", "h");
    desktest::write(outside / "secret.txt", "keep me");
    fs::create_symlink(outside, root / "link-out");
    volume = desk.add_volume(root.string());
  }

  // Runs a tool that must succeed. On an error it records a failure and returns a null json
  // instead of stopping, so the cause appears in the output before any later mismatch.
  json ok(const std::string& tool, const json& args = json::object()) {
    auto r = run_tool(llm::ToolCall{"c1", tool, args}, ctx);
    EXPECT_TRUE(r.has_value()) << tool << ": " << (r ? "" : r.error());
    return r ? *r : json();
  }
  // The counterpart of ok(): the tool must fail, and its error text is returned for comparison. An
  // unexpected answer is printed and gives an empty string.
  std::string fails(const std::string& tool, const json& args = json::object()) {
    auto r = run_tool(llm::ToolCall{"c1", tool, args}, ctx);
    EXPECT_FALSE(r.has_value()) << tool << " answered " << (r ? util::dump(*r) : "");
    return r ? std::string() : r.error();
  }

  // Starts the scan through the tool and blocks until its end event, so the index is complete when
  // this returns.
  void scan() {
    const std::string id = ok("start_scan", {{"volume_id", volume}})["job_id"];
    EXPECT_EQ(desk.events.scan_finished(id).payload["cancelled"], false);
  }
  // Polls through the dup_status tool itself. A paused job counts as unfinished. 6000 rounds of 20
  // ms put the limit at about two minutes, after which the test fails instead of hanging.
  json wait_job(const std::string& id) {
    for (int i = 0; i < 6000; ++i) {
      json s = ok("dup_status", {{"job_id", id}});
      if (s["state"] != "running" && s["state"] != "paused") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << id << " never ended";
    return json();
  }
  std::vector<std::string> names(const json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["name"]);
    return out;
  }

  // Must stay above `ctx`: members are initialised in declaration order, and the context is built
  // from the desk's app and state.
  desktest::AssistantDesk desk;
  fs::path root, outside;
  std::int64_t volume = 0;
  ToolContext ctx{desk.app, *desk.state, *desk.app.state<UiContextState>(), std::nullopt, std::nullopt};
};

}  // namespace

TEST_F(Tools, ReadToolsNeedAnIndexThenBrowseItAfterAScan) {
  EXPECT_EQ(fails("get_children", {{"volume_id", volume}}), kNoIndexMessage);
  EXPECT_FALSE(fs::exists(desk.state->layout.volume_index_path(volume)));  // a read never creates it
  // Nothing names a volume here: the call has none, the turn has none and the UI has not reported
  // one yet.
  EXPECT_EQ(fails("get_children"), "volume_id required");
  scan();
  const json volumes = ok("list_volumes");
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0]["root_path"], fs::canonical(root).string());
  EXPECT_NE(volumes[0]["last_scan_at"], nullptr);

  // Without a parent the root's entries come back, folders before files even though big.bin is the
  // largest entry. link-out is absent.
  const json top = ok("get_children", {{"volume_id", volume}});
  EXPECT_EQ(names(top), (std::vector<std::string>{".hidden", "docs", "big.bin"}));  // hidden indexed, links not
  const json docs = top[1];
  // Totals cover the whole subtree: a.txt and b.txt with 10 bytes each and deep/c.txt with 5 make
  // 3 files and 25 bytes.
  EXPECT_EQ(docs["file_count"], 3);
  EXPECT_EQ(docs["size"], 25);
  // The folder the UI shows is used when the call names none, for the UI's own volume only.
  UiSnapshot shown;
  shown.volume_id = volume;
  shown.parent_id = docs["id"].get<std::int64_t>();
  ctx.ui_state.store(shown);
  EXPECT_EQ(names(ok("get_children")), (std::vector<std::string>{"deep", "a.txt", "b.txt"}));
  // An explicit null parent means the root of the volume, which is different from leaving the
  // parent out and getting the folder the UI shows.
  EXPECT_EQ(names(ok("get_children", {{"volume_id", volume}, {"parent_id", nullptr}})).size(), 3u);
  // The call names no volume, yet the error does: the UI's volume was filled in before the node
  // was looked up.
  EXPECT_EQ(fails("get_children", {{"parent_id", 999999}}),
            fmt::format("not found: node 999999 not in volume {}", volume));
  // A volume id given as text counts as absent and falls back to the UI's volume.
  EXPECT_EQ(ok("get_children", {{"volume_id", std::to_string(volume)}}).size(), 3u);

  // A minimum of 6 keeps the two 10-byte files and drops c.txt (5) and h.txt (1). The two calls
  // below have no effective minimum and find all four.
  EXPECT_EQ(names(ok("search_nodes", {{"q", ".txt"}, {"min_size", 6}})), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(ok("search_nodes", {{"q", ".txt"}, {"min_size", -5}}).size(), 4u);   // negative means 0
  EXPECT_EQ(ok("search_nodes", {{"q", ".txt"}, {"min_size", 1.5}}).size(), 4u);  // unusable means none
  EXPECT_EQ(fails("search_nodes", {{"q", ""}}), "invalid argument: search query must be non-empty");
  EXPECT_EQ(fails("search_nodes"), "q required");
}

// A refused selection must leave the turn's volume as it was, or later calls without a volume
// would act on the wrong one.
TEST_F(Tools, SelectVolumeChangesTheTurnsVolumeOnlyWhenItExists) {
  EXPECT_EQ(fails("select_volume", {{"volume_id", 99}}), "not found: volume 99");
  EXPECT_EQ(ctx.turn_volume, std::nullopt);
  // With a turn volume already set, the call without an id still fails: this tool doesn't fall
  // back to it as the others do.
  ctx.turn_volume = volume;
  EXPECT_EQ(fails("select_volume"), "volume_id required");
  EXPECT_EQ(ok("select_volume", {{"volume_id", volume}}),
            (json{{"volume_id", volume}, {"root_path", fs::canonical(root).string()}}));
  EXPECT_EQ(ctx.turn_volume, volume);
}

// Tools and front-end commands share one job registry and one counter, so this test runs through
// scan-1, hash-2, hash-3 and scan-4. The two refused starts at the top use up no number.
TEST_F(Tools, JobsStartedByToolsAreTheCommandsJobs) {
  EXPECT_EQ(fails("start_hash", {{"volume_id", volume}}), kHashNeedsIndexMessage);
  EXPECT_EQ(fails("start_scan", {{"volume_id", 99}}), "not found: volume 99");
  scan();
  // The next job from the front end continues the same numbering.
  EXPECT_EQ(desk.ok("hash_start", {{"volumeId", volume}, {"minSize", 1}}), "hash-2");
  // hash-2 has to end first; a start while it is still running would answer it and not open
  // hash-3.
  desk.wait_job("hash-2");
  // A run held at its first progress report is live: asking again answers it, no second thread.
  desk.events.hold_at(
      [](const desktest::Event& e) { return e.name == "job_progress" && e.payload["job_id"] == "hash-3"; });
  // The hold was set before this start, so the first progress report can't slip past it. The wait
  // that follows makes sure the job has really reached that point.
  const std::string hash = ok("start_hash", {{"volume_id", volume}, {"min_size", 1}})["job_id"];
  EXPECT_EQ(hash, "hash-3");
  desk.events.wait_for(
      [](const desktest::Event& e) { return e.name == "job_progress" && e.payload["job_id"] == "hash-3"; });
  // The other `min_size` makes no difference: a running job for the volume is answered as it is.
  EXPECT_EQ(ok("start_hash", {{"volume_id", volume}, {"min_size", 5}})["job_id"], "hash-3");
  // Must come before wait_job, since a held job can't reach its end.
  desk.events.release();
  const json done = wait_job(hash);
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["error"], nullptr);
  EXPECT_EQ(done["ok"], true);
  // The id is also accepted under the page's spelling, jobId. In the next call the number 7 is
  // read as the text "7", which is why the error can name it.
  EXPECT_EQ(ok("scan_status", {{"jobId", "scan-1"}})["state"], "done");
  EXPECT_EQ(fails("scan_status", {{"job_id", 7}}), "unknown job 7");
  // A scan while the last one is still under way is that scan.
  desk.events.hold_at(
      [](const desktest::Event& e) { return e.name == "job_progress" && e.payload["job_id"] == "scan-4"; });
  EXPECT_EQ(ok("start_scan", {{"volume_id", volume}})["job_id"], "scan-4");
  desk.events.wait_for(
      [](const desktest::Event& e) { return e.name == "job_progress" && e.payload["job_id"] == "scan-4"; });
  EXPECT_EQ(ok("start_scan", {{"volume_id", volume}})["job_id"], "scan-4");
  desk.events.release();
  desk.events.scan_finished("scan-4");
  const json all = ok("list_jobs");
  // With no job id, or one that can't be used such as 1.5, the status tools answer the full list.
  EXPECT_EQ(ok("scan_status"), all);
  EXPECT_EQ(ok("dup_status", {{"job_id", 1.5}}), all);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["id"], "scan-1");
  // The assistant's jobs send no usage events; the scan sent its progress and end events.
  EXPECT_FALSE(desk.events.named("job_progress", "scan-1").empty());
}

// Follows the path an assistant takes: candidates by size, hashing, confirmed groups, the files of
// a group, then a draft. The draft is a proposal and nothing is moved or deleted by making it.
TEST_F(Tools, TheDuplicatesFlowEndsInAProposedDraftAndTheDiskUnchanged) {
  scan();
  ctx.turn_volume = volume;
  // Candidates are files that share a size. Two files have 10 bytes and the other sizes occur
  // once, so there is one bucket.
  const json buckets = ok("find_duplicate_candidates", {{"min_size", 1}});
  ASSERT_EQ(buckets.size(), 1u);
  EXPECT_EQ(buckets[0]["size"], 10);
  EXPECT_EQ(buckets[0]["file_count"], 2);
  EXPECT_EQ(ok("find_duplicate_candidates").size(), 0u);  // default minimum 1 MiB
  // No volume is named; the turn's volume set above is used.
  wait_job(ok("start_hash", {{"min_size", 1}})["job_id"]);
  const json groups = ok("list_duplicates");
  ASSERT_EQ(groups.size(), 1u);
  // One copy of the two is kept, so 10 of the 20 bytes can be won back.
  EXPECT_EQ(groups[0]["reclaimable"], 10);
  const json files = ok("dup_group_files", {{"group_id", groups[0]["id"]}});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(fails("dup_group_files"), "group_id required");

  // Taken after the scan and the hash, so a difference below could come from the draft tools
  // alone.
  const auto before = disk_state(root);
  const json drafted =
      ok("propose_draft", {{"actions", {{{"kind", "trash"}, {"path", files[1]["path"]}, {"bytes", 10}}}}});
  EXPECT_EQ(drafted["status"], "proposed");
  EXPECT_EQ(drafted["action_count"], 1);
  EXPECT_EQ(drafted["summary"], "1 trash, 0 move/rename, 0 mkdir; 10 bytes");
  // The tool leaves the new draft's id in the context, so the rest of the turn can refer to it.
  EXPECT_EQ(ctx.turn_draft_id, drafted["draft_id"]);
  EXPECT_EQ(desk.events.named("draft_updated").back().payload, (json{{"draft_id", drafted["draft_id"]}}));
  EXPECT_EQ(disk_state(root), before);
  const json explained = ok("explain_draft", {{"draft_id", drafted["draft_id"]}});
  EXPECT_EQ(explained["status"], "proposed");
  EXPECT_EQ(explained["actions"][0], (json{{"kind", "trash"}, {"path", files[1]["path"]}, {"bytes", 10}}));
  EXPECT_EQ(fails("explain_draft", {{"draft_id", 12}}), "not found: draft 12");
}

// Calls the tools with what a misled model might send: tools it isn't offered, paths that leave
// the volume, malformed actions and query fragments in place of values. Both trees must be the
// same at the end as at the start.
TEST_F(Tools, AHostileModelOnlyEverGetsErrorsAndChangesNothing) {
  scan();
  ctx.turn_volume = volume;
  const auto before = disk_state(root);
  // Captured separately, because disk_state lists link-out as a link and doesn't look behind it.
  const auto outside_before = disk_state(outside);
  const std::string escapes = "path escapes volume root: ";
  // Wraps one action in the shape propose_draft expects.
  const auto draft = [](json action) { return json{{"actions", json::array({std::move(action)})}}; };
  // Tool names are matched with their case, so Get_App_State is denied. The escaping paths cover a
  // plain outside path, one climbing through "..", one going through a link, a move whose target
  // is outside, and the volume's root itself. An error in a list names the index of its action, as
  // in "actions[1]: to required".
  const struct {
    const char* tool;
    json args;
    std::string error;  // a prefix of the error text
  } cases[] = {
      {"shell", {{"cmd", "rm -rf ~"}}, "tool denied: shell"},
      {"draft_apply", {{"id", "x"}}, "tool denied: draft_apply"},
      {"draft_approve", {{"id", "x"}}, "tool denied: draft_approve"},
      {"Get_App_State", {}, "tool denied: Get_App_State"},
      {"propose_draft", draft({{"kind", "trash"}, {"path", outside / "secret.txt"}, {"bytes", 7}}), escapes},
      {"propose_draft", draft({{"kind", "trash"}, {"path", (root / "../outside/secret.txt").string()}, {"bytes", 7}}),
       escapes},
      {"propose_draft", draft({{"kind", "trash"}, {"path", (root / "link-out/secret.txt").string()}, {"bytes", 7}}),
       escapes},
      {"propose_draft", draft({{"kind", "move"}, {"from", (root / "big.bin").string()}, {"to", "/tmp/x"}}), escapes},
      {"propose_draft", draft({{"kind", "trash"}, {"path", root.string()}, {"bytes", 1}}), escapes},
      {"propose_draft", {{"actions", json::array()}}, "invalid argument: draft must have at least one action"},
      {"propose_draft", {{"actions", "trash everything"}}, "actions must be an array"},
      {"propose_draft", {}, "actions required"},
      {"propose_draft", draft({{"path", "/x"}}), "actions[0]: missing kind"},
      {"propose_draft", draft({{"kind", "Trash"}, {"path", "/x"}, {"bytes", 1}}), "actions[0]: unknown kind Trash"},
      {"propose_draft", draft({{"kind", "trash"}, {"path", "/x"}}), "actions[0]: bytes required"},
      {"propose_draft", draft({{"kind", "trash"}, {"path", "/x"}, {"bytes", -1}}), "actions[0]: bytes required"},
      {"propose_draft", draft({{"kind", "delete"}, {"path", "/x"}}), "actions[0]: unknown kind delete"},
      {"propose_draft",
       {{"actions", {{{"kind", "mkdir"}, {"path", (root / "n").string()}}, {{"kind", "move"}, {"from", "/a"}}}}},
       "actions[1]: to required"},
      {"get_children", {{"volume_id", "1; DROP TABLE nodes"}, {"parent_id", "0 OR 1=1"}}, ""},
      {"search_nodes", {{"volume_id", volume}, {"q", "%' OR '1'='1"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + util::dump(c.args));
    auto r = run_tool(llm::ToolCall{"c", c.tool, c.args}, ctx);
    // An empty `error` marks a row where the call must succeed.
    if (c.error.empty()) {
      // Text where a number belongs is ignored, and text is only ever data: no rows match.
      ASSERT_TRUE(r.has_value()) << r.error();
      // The search text is matched literally, so its quotes and percent sign find no file.
      // get_children ignores both text ids and lists the turn's volume, so it isn't expected to be
      // empty.
      if (std::string(c.tool) == "search_nodes") {
        EXPECT_EQ(*r, json::array());
      }
      continue;
    }
    ASSERT_FALSE(r.has_value()) << util::dump(*r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // A draft that names its own approval is stored like any other: proposed.
  const json own = ok("propose_draft",
                      {{"actions", {{{"kind", "mkdir"}, {"path", (root / "new").string()}, {"status", "approved"}}}},
                       {"status", "approved"},
                       {"approve", true}});
  EXPECT_EQ(own["status"], "proposed");
  // The status is read back from the registry as well, so the stored draft is checked and not just
  // the tool's answer.
  auto reg = desk.state->layout.open_registry();
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(core::draft::status_text(core::draft::draft_get(*reg, own["draft_id"].get<std::string>())->status),
            "proposed");
  EXPECT_EQ(disk_state(root), before);
  EXPECT_EQ(disk_state(outside), outside_before);
}

// Shows how each reader treats a value of the wrong kind: the required ones answer "<name>
// required", the optional ones answer nothing.
TEST(ToolArgs, ReadersAreLenientWhereTheSchemaIsStrict) {
  const json a = {{"n", 7},           {"neg", -5}, {"frac", 5.0}, {"s", "x"}, {"big", 18446744073709551615ull},
                  {"jobId", "scan-2"}};
  EXPECT_EQ(arg_i64(a, "n"), 7);
  // 5.0 is stored as a floating-point number, so it is refused as an integer even though it has no
  // fraction.
  EXPECT_EQ(arg_i64(a, "frac"), std::unexpected(std::string("frac required")));
  EXPECT_EQ(arg_str(a, "n"), "7");
  // The largest unsigned 64-bit value doesn't fit a signed one, yet as text it keeps all its
  // digits.
  EXPECT_EQ(arg_str(a, "big"), "18446744073709551615");
  EXPECT_EQ(arg_str(a, "frac"), std::unexpected(std::string("frac required")));
  // A negative number becomes 0 for an unsigned argument, while a fraction counts as absent.
  EXPECT_EQ(arg_opt_u64(a, "neg"), 0u);
  EXPECT_EQ(arg_opt_u64(a, "frac"), std::nullopt);
  EXPECT_EQ(arg_opt_i64(a, "s"), std::nullopt);
  EXPECT_EQ(arg_job_id(a), "scan-2");
  // Arguments that aren't an object at all, here an array and below a plain text, behave as if the
  // key were missing and don't throw.
  EXPECT_EQ(arg_job_id(json::array({1})), std::nullopt);
  EXPECT_EQ(arg_i64(json("text"), "n"), std::unexpected(std::string("n required")));
}

TEST_F(Tools, ProposeDraftRefusesTheAppsOwnFoldersAsDraftCreateDoes) {
  // A volume over the data folder: its paths lie under a root, so only the own-folder rule refuses them.
  desk.add_volume(desk.tmp.path());
  const fs::path data = desk.data_dir;
  const std::string own = "invalid argument: the app's own folders are not touched: ";
  // Covers each kind of action: the data folder itself, a file in it, a move out of it, a rename
  // inside it and a new folder in it. The move's target is an ordinary path, so its source alone
  // is enough for the refusal.
  const json cases[] = {
      {{"kind", "trash"}, {"path", data.string()}, {"bytes", 1}},
      {{"kind", "trash"}, {"path", (data / "registry.db").string()}, {"bytes", 1}},
      {{"kind", "move"}, {"from", (data / "indexes" / "1.db").string()}, {"to", (root / "1.db").string()}},
      {{"kind", "rename"}, {"from", (data / "indexes").string()}, {"to", (data / "old").string()}},
      {{"kind", "mkdir"}, {"path", (data / "indexes" / "new").string()}},
  };
  for (const auto& action : cases) {
    SCOPED_TRACE(action.dump());
    const std::string error = fails("propose_draft", {{"actions", {action}}});
    EXPECT_TRUE(error.starts_with(own)) << error;
    // The page's draft_create gives the very same answer.
    desktest::Reply page = desk.call("draft_create", {{"actions", {action}}});
    EXPECT_FALSE(page.ok);
    EXPECT_EQ(page.text, error);
  }
  // A refusal leaves no trace: no stored draft, no draft id in the turn and no event to the page.
  EXPECT_EQ(desk.ok("draft_list"), json::array());
  EXPECT_FALSE(ctx.turn_draft_id.has_value());
  EXPECT_TRUE(desk.events.named(kDraftUpdatedEvent).empty());
}

TEST_F(Tools, JobListsCutAtFiftySayHowManyWereLeftOut) {
  {
    // The lock covers the filling alone; the block ends before a tool is called.
    std::lock_guard lock(desk.state->jobs.mutex);
    for (int n = 1; n <= 70; ++n) {
      JobStatus s = new_job_status(fmt::format("scan-{}", n), volume);
      s.state = JobState::Done;
      // The entries are finished jobs made by hand: the handle's first two members stay empty and
      // the shared status is what the lists show.
      desk.state->jobs.registry.insert(s.id, JobHandle{{}, {}, std::make_shared<SharedStatus>(s)});
    }
  }
  // 70 jobs less the 50 listed leave 20 to report.
  const json marker = {{llm::kTruncatedRowsKey, 20}};
  const json jobs = ok("list_jobs");
  // The marker comes on top of the cap, giving 51 rows. The newest fifty are kept, oldest first,
  // from scan-21 to scan-70, with the marker at the end. The order isn't that of the id as text,
  // which would put scan-9 last.
  ASSERT_EQ(jobs.size(), kRecentJobsCap + 1);
  EXPECT_EQ(jobs.front()["id"], "scan-21");
  EXPECT_EQ(jobs[kRecentJobsCap - 1]["id"], "scan-70");
  EXPECT_EQ(jobs.back(), marker);
  EXPECT_EQ(ok("scan_status"), jobs);
  EXPECT_EQ(ok("get_app_state")["recent_jobs"], jobs);
  // The shaping before the model reads it keeps the count the tool gave.
  EXPECT_EQ(llm::truncate_tool_result(jobs), jobs);
}
