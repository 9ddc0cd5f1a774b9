// The UI snapshot: its reader, the merge of screen and folder-view reports, and the application
// state the assistant is shown, built over a real job registry.
#include <gtest/gtest.h>

#include "desktop/assistant/assistant_commands.hpp"
#include "desktop/assistant/ui_context.hpp"
#include "desktop/tests/desk_fixture.hpp"

using namespace desktop;
using namespace desktop::assistant;
using desktest::json;

namespace {

// A refused text is recorded as a failure without stopping the test, and an empty snapshot comes
// back so the caller can go on comparing. Text that is not JSON throws from the parse instead.
UiSnapshot read(const std::string& text) {
  auto s = read_ui_snapshot(json::parse(text));
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error());
  return s ? *s : UiSnapshot{};
}

// The baseline the merge and state tests start from. It gives nearly every field a value that
// differs from its default, so a field lost or reset by a merge shows up in a comparison.
UiSnapshot folder_view() {
  return read(R"({"nav":"browse","volumeId":1,"volumePath":"/v","parentId":7,"breadcrumb":["a","b"],
                  "scanJobId":"scan-1","hashJobId":null,"scanning":true,"hasIndex":true,
                  "visibleRows":[{"id":3,"name":"x","isDir":true,"size":10,"fileCount":2}]})");
}

// Registers a job on volume 1. The status is filled in before the lock is taken, and the registry
// is touched only while the jobs mutex is held.
void add_job(AppState& state, const std::string& id, JobState st, std::optional<float> pct = std::nullopt) {
  JobStatus s = new_job_status(id, 1);
  s.state = st;
  s.pct = pct;
  std::lock_guard lock(state.jobs.mutex);
  state.jobs.registry.insert(id, JobHandle{{}, {}, std::make_shared<SharedStatus>(s)});
}

}  // namespace

TEST(UiSnapshotReader, ObjectAndArrayFormsReadTheSameFields) {
  const UiSnapshot a = folder_view();
  EXPECT_EQ(a.volume_id, 1);
  EXPECT_EQ(a.parent_id, 7);
  ASSERT_EQ(a.visible_rows.size(), 1u);
  EXPECT_EQ(a.visible_rows[0].file_count, 2u);
  // The array form is positional: nav, volume id, volume path, parent id, breadcrumb, scan job,
  // hash job, scanning, has index, rows. A row is likewise id, name, is dir, size, file count, so
  // the 10 and 2 here must land in size and file_count.
  const UiSnapshot b = read(R"(["browse",1,"/v",7,["a","b"],"scan-1",null,true,true,[[3,"x",true,10,2]]])");
  EXPECT_EQ(a, b);
  // Short arrays and missing keys default; unknown keys are ignored.
  UiSnapshot short_form;
  short_form.nav = "n";
  short_form.volume_path = "/p";
  // Null in second place leaves volume_id empty, and the seven places after the path take their
  // defaults.
  EXPECT_EQ(read(R"(["n",null,"/p"])"), short_form);
  EXPECT_EQ(read(R"({"other":{"deep":[1]},"visibleRows":[{"id":1}]})").visible_rows.at(0),
            (UiChildRow{1, "", false, 0, {}}));
  EXPECT_EQ(read("[]"), UiSnapshot{});
}

TEST(UiSnapshotReader, RefusesWrongTypesWithTheReadersReason) {
  // Null is refused for text, flags and lists, though optional ids and paths accept it.
  // 9223372036854775808 is 2^63, one above the largest i64. Too many elements are refused while
  // too few are not: a row has five places and a snapshot ten, so six and eleven fail.
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {R"({"nav":null})", "invalid type: null, expected a string"},
      {R"({"scanning":null})", "invalid type: null, expected a boolean"},
      {R"({"breadcrumb":null})", "invalid type: null, expected a sequence"},
      {R"({"visibleRows":null})", "invalid type: null, expected a sequence"},
      {R"({"volumeId":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"volumeId":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"visibleRows":[{"size":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"visibleRows":["row"]})", "invalid type: string \"row\", expected struct UiChildRow"},
      {R"({"visibleRows":[[1,"a",false,1,null,6]]})", "invalid length 6, expected fewer elements in array"},
      {R"(["",null,null,null,[],null,null,false,false,[],11])", "invalid length 11, expected fewer elements in array"},
      {R"("snapshot")", "invalid type: string \"snapshot\", expected struct UiSnapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = read_ui_snapshot(json::parse(c.text));
    // The error may be read only when there is no value, so this check has to end the test.
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), c.reason);
  }
}

TEST(UiContextMerge, ScreenReportsKeepTheViewAndViewReportsReplaceItWhole) {
  const struct {
    const char* name;
    const char* report;
    // Receives the merged snapshot, after the report has been applied over folder_view().
    std::function<void(const UiSnapshot&)> check;
  } cases[] = {
      {"screen change keeps the view", R"({"nav":"settings"})",
       [](const UiSnapshot& s) {
         EXPECT_EQ(s.nav, "settings");
         EXPECT_EQ(s.volume_id, 1);
         EXPECT_EQ(s.visible_rows.size(), 1u);
       }},
      {"parent_id alone changes nothing", R"({"parentId":99})",
       [](const UiSnapshot& s) { EXPECT_EQ(s, folder_view()); }},
      {"empty nav with a volume keeps nav", R"({"volumeId":2})",
       [](const UiSnapshot& s) {
         // The volume id makes this a view report, so parent, breadcrumb and index flag fall back
         // to defaults instead of staying at 7, a/b and true. The empty nav is the exception and
         // leaves the stored one alone.
         EXPECT_EQ(s.nav, "browse");
         EXPECT_EQ(s.volume_id, 2);
         EXPECT_EQ(s.parent_id, std::nullopt);
         EXPECT_TRUE(s.breadcrumb.empty());
         EXPECT_FALSE(s.has_index);
       }},
      {"an empty path is a view", R"({"volumePath":""})",
       [](const UiSnapshot& s) {
         // Present but empty differs from null: the path counts as a view, so the old volume and
         // rows go.
         EXPECT_EQ(s.volume_path, "");
         EXPECT_EQ(s.volume_id, std::nullopt);
         EXPECT_TRUE(s.visible_rows.empty());
       }},
      {"scanning without a volume", R"({"scanning":true})",
       [](const UiSnapshot& s) {
         EXPECT_TRUE(s.scanning);
         EXPECT_EQ(s.volume_id, std::nullopt);
       }},
      {"an empty folder view is no view", R"({"scanning":false,"hasIndex":false,"breadcrumb":[],"visibleRows":[]})",
       [](const UiSnapshot& s) { EXPECT_EQ(s, folder_view()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own state, since a merge writes its result back and would otherwise feed
    // the next case.
    UiContextState state;
    state.store(folder_view());
    const UiSnapshot merged = ui_context_set(read(c.report), state);
    c.check(merged);
    EXPECT_EQ(state.get(), merged);
  }
}

TEST(AppStateJson, DescribesTheSnapshotWithSortedKeysAndCappedRows) {
  desktest::Desk desk;
  UiSnapshot s = folder_view();
  // 100 rows exceed the cap of 40 checked below, while visible_row_count must still tell the full
  // number.
  s.visible_rows.assign(100, UiChildRow{5, "r", false, 1, {}});
  const json v = build_app_state_json(s, *desk.state, std::nullopt);
  // The first 40 characters are enough to show that the keys come out sorted and the empty job
  // list is written as an array.
  EXPECT_EQ(util::dump(v).substr(0, 40), R"({"active_jobs":[],"chat_session_volume_i)");
  EXPECT_EQ(v["chat_session_volume_id"], nullptr);
  EXPECT_EQ(v["recent_jobs"], json::array());
  // Pins the length of the hint, so any edit that changes its length must update this number.
  EXPECT_EQ(v["hint"].get<std::string>().size(), 263u);
  const json& ui = v["ui"];
  EXPECT_EQ(ui["visible_row_count"], 100);
  EXPECT_EQ(ui["visible_rows"].size(), 40u);
  EXPECT_EQ(util::dump(ui["visible_rows"][0]), R"({"file_count":null,"id":5,"is_dir":false,"name":"r","size":1})");
  EXPECT_EQ(ui["index_open"], true);
  EXPECT_EQ(ui["hash_job_id"], nullptr);
  const std::string text = util::dump(ui);
  // Byte order decides: `_` sorts before `h` and before `n`, so has_index precedes hash_job_id and
  // scan_job_id precedes scanning.
  EXPECT_LT(text.find("\"has_index\""), text.find("\"hash_job_id\""));
  EXPECT_LT(text.find("\"scan_job_id\""), text.find("\"scanning\""));

  s.volume_id.reset();  // an index without a volume is not open
  EXPECT_EQ(build_app_state_json(s, *desk.state, 4)["ui"]["index_open"], false);
  // The chat's volume comes from the third argument, so it is 4 even though the snapshot has no
  // volume.
  EXPECT_EQ(build_app_state_json(s, *desk.state, 4)["chat_session_volume_id"], 4);
}

TEST(AppStateJson, ListsJobsByNumberAndKeepsTheNewestWithinTheCap) {
  desktest::Desk desk;
  add_job(*desk.state, "scan-9", JobState::Done, 100.0f);
  // The product is a float; widened to double for the JSON it prints as 33.333335876464844, the
  // text expected below.
  add_job(*desk.state, "hash-10", JobState::Running, 1.0f / 3.0f * 100.0f);
  const json two = build_app_state_json({}, *desk.state, std::nullopt);
  ASSERT_EQ(two["recent_jobs"].size(), 2u);
  // Ordered by the number after the dash: 9 before 10, although as text hash-10 would come before
  // scan-9.
  EXPECT_EQ(two["recent_jobs"][0]["id"], "scan-9");
  EXPECT_EQ(two["recent_jobs"][1]["id"], "hash-10");
  EXPECT_EQ(util::dump(two["active_jobs"]),
            R"([{"id":"hash-10","pct":33.333335876464844,"state":"running","volume_id":1}])");

  // Sixty more jobs make 62. The newest 50 are 21 to 70, which leaves out 12: numbers 9 to 20.
  for (int n = 11; n <= 70; ++n) add_job(*desk.state, "scan-" + std::to_string(n), JobState::Done);
  const json many = build_app_state_json({}, *desk.state, std::nullopt);
  // The newest 50, then how many older ones were left out.
  ASSERT_EQ(many["recent_jobs"].size(), kRecentJobsCap + 1);
  EXPECT_EQ(many["recent_jobs"].front()["id"], "scan-21");
  EXPECT_EQ(many["recent_jobs"][kRecentJobsCap - 1]["id"], "scan-70");
  EXPECT_EQ(many["recent_jobs"].back(), (json{{"_truncated_rows_omitted", 12}}));
  // hash-10 is among the 12 left out of recent_jobs, yet it still runs, so the cap must not drop
  // it from active_jobs.
  EXPECT_EQ(many["active_jobs"].size(), 1u);
}

TEST(UiContextCommands, SetMergesAndGetAnswersTheStoredSnapshot) {
  desktest::Desk desk;
  // Registers the state both commands look up; without it they answer the error tested at the end.
  manage_assistant_state(desk.app);
  // Compared as raw text, because parsing would hide the key order. The commands answer camelCase
  // keys in field order, unlike the sorted snake_case of the application state.
  EXPECT_EQ(desk.call("ui_context_get").text,
            R"({"nav":"","volumeId":null,"volumePath":null,"parentId":null,"breadcrumb":[],"scanJobId":null,)"
            R"("hashJobId":null,"scanning":false,"hasIndex":false,"visibleRows":[]})");
  desk.ok("ui_context_set", {{"snapshot", {{"nav", "browse"}, {"volumeId", 3}, {"visibleRows", {{{"id", 1}}}}}}});
  // A report with nav alone keeps the earlier view, and the stored row comes back with its missing
  // fields filled by defaults.
  const std::string text = desk.call("ui_context_set", {{"snapshot", {{"nav", "settings"}}}}).text;
  EXPECT_NE(text.find(R"("visibleRows":[{"id":1,"name":"","isDir":false,"size":0,"fileCount":null}])"),
            std::string::npos);
  const json merged = json::parse(text);
  EXPECT_EQ(merged["nav"], "settings");
  EXPECT_EQ(merged["volumeId"], 3);
  EXPECT_EQ(desk.ok("ui_context_get"), merged);

  auto bad = desk.call("ui_context_set", {{"snapshot", {{"nav", nullptr}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "invalid args `snapshot` for command `ui_context_set`: invalid type: null, expected a string");
  // A refused snapshot is rejected before the merge, so the stored one is unchanged.
  EXPECT_EQ(desk.ok("ui_context_get"), merged);
}

// The failure comes back as a result with ok false and a text naming both the field and the
// command.
TEST(UiContextCommands, AnswerTheMissingStateError) {
  desktest::Desk desk;  // no assistant state registered
  auto r = desk.call("ui_context_get");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text,
            "state not managed for field `ui` on command `ui_context_get`. You must call `.manage()` before using this "
            "command");
}
