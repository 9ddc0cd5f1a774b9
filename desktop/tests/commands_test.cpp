// The real dispatcher over a real data directory, the real engine and the real GIO Trash, under a
// throw-away HOME set before GLib starts.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/hash/groups.hpp"
#include "core/tests/throwaway_home.hpp"
#include "desktop/app/texts.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/tests/desk_fixture.hpp"

using desktest::Desk;
using desktest::Event;
using desktest::json;
using desktest::write;
namespace fs = std::filesystem;

namespace {

// Drives the desktop commands by name with JSON arguments and checks each answer against three
// other witnesses: the files on disk, the Trash, and the rows in the registry and index databases.
// Most tests make their own data directory through Desk, lay out files under its temporary folder,
// register that folder as a volume, and then scan, hash or draft in that order, because listings
// need an index and duplicates need a hash run. Scans and hash runs are jobs that go on after the
// start command has answered, so a test waits for the finishing event or the job state before it
// looks at results. Drafts go through create, approve and apply, and each successful step emits a
// draft_updated event that the tests count.
constexpr const char* kEstimating = desktop::kEstimatingMessage;

// A tree with one triple of equal files among many distinct ones, and one hidden folder. Enough
// entries for the scanner to report several batches.
struct Tree {
  // The expected totals are kept while the files are written, so tests compare against these and
  // not against fixed numbers. The root itself is not counted in dirs.
  fs::path root;
  std::uint64_t files = 0, dirs = 0;
  explicit Tree(const fs::path& at, int filler_dirs = 30, int per_dir = 40) : root(at) {
    const std::string same(2000, 'd');
    write(root / "a" / "one.bin", same);
    write(root / "a" / "two.bin", same);
    write(root / "b" / "three.bin", same);
    write(root / ".gizli" / "h.txt", "hidden");
    // Three equal files plus the hidden one, in folders a, b and .gizli. With the default
    // arguments the loop adds 30 folders of 40 files, giving 1204 files and 33 folders; with (1,
    // 2) it ends at 6 files and 4 folders.
    files = 4;
    dirs = 3;
    for (int d = 0; d < filler_dirs; ++d) {
      for (int f = 0; f < per_dir; ++f) {
        // The text carries both d and f, so no two filler files are equal even where their sizes
        // agree. The triple stays the only duplicate group.
        write(root / ("f" + std::to_string(d)) / ("x" + std::to_string(f) + ".txt"),
              "file " + std::to_string(d) + "/" + std::to_string(f) + std::string(100 + f, 'z'));
      }
      ++dirs;
      files += per_dir;
    }
  }
};

// Filters by job id, so that a second scan in the same test is judged on its own events and not on
// those of the first.
std::vector<Event> progress_of(Desk& d, const std::string& job) { return d.events.named("job_progress", job); }

int count_rows(const fs::path& db, const std::string& sql) {
  sqlite3* c = nullptr;
  sqlite3_open(db.c_str(), &c);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr);
  // A query that fails to prepare leaves st null, and stepping a null statement is an error rather
  // than a row. The result is then -1, which cannot be mistaken for a count of 0.
  int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(c);
  return n;
}

}  // namespace

// The steps build on each other: the total seen in the first scan is compared again in the rescan,
// and the rescan's counts depend on what the draft trashed. Moving a step changes the numbers
// expected after it.
TEST(EndToEnd, AddScanBrowseHashTrashThroughTheRealTrash) {
  Desk d;
  Tree tree(fs::path(d.tmp.path()) / "Belgeler");
  EXPECT_EQ(d.ok("volumes_list"), json::array());

  json vol = d.ok("volume_add", {{"path", tree.root.string()}});
  // Comparing dumps is stricter than comparing JSON values, where 1 and 1.0 count as equal.
  EXPECT_EQ(vol.dump(), json({{"has_index", false},
                              {"id", 1},
                              {"index_complete", true},
                              {"label", nullptr},
                              {"last_scan_at", nullptr},
                              {"root_path", tree.root.string()}})
                            .dump());
  const std::int64_t id = vol["id"];
  fs::create_directory_symlink(tree.root, fs::path(d.tmp.path()) / "link");
  // The link resolves to the folder already registered, so adding it answers the existing id
  // instead of making a second volume over the same files.
  EXPECT_EQ(d.ok("volume_add", {{"path", (fs::path(d.tmp.path()) / "link").string()}})["id"], id);

  // First scan: the size estimate, then the walk with rising percentages, then the end.
  const std::string job = d.ok("scan_start", {{"volumeId", id}});
  EXPECT_EQ(job, "scan-1");
  json fin = d.events.scan_finished(job).payload;
  const std::string done_text = desktop::scan_job_done_text(tree.files, tree.dirs, 0);
  // hidden_skipped is 0 because a scan without includeHidden takes hidden entries too; .gizli and
  // its file are part of the 1204 and 33.
  EXPECT_EQ(fin, json({{"volume_id", id},
                       {"cancelled", false},
                       {"files_seen", tree.files},
                       {"dirs_seen", tree.dirs},
                       {"errors_skipped", 0},
                       {"hidden_skipped", 0},
                       {"message", done_text},
                       {"job_id", job},
                       {"failed", false},
                       {"index", "new"}}));
  auto progress = progress_of(d, job);
  // One estimate message and at least three events with a percentage, which the loop below counts.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front().payload["message"], kEstimating);
  EXPECT_TRUE(progress.front().payload["pct"].is_null());
  EXPECT_TRUE(progress.front().payload["bytes_total"].is_null());
  // Starts below zero so that a first percentage of 0 passes the rising check.
  double last = -1;
  int with_pct = 0;
  std::uint64_t total = 0;
  for (const auto& e : progress) {
    // Estimate events carry null for pct and bytes_total, and reading a null as a number would
    // throw.
    if (e.payload["message"] == kEstimating) continue;
    // Keeps the value of the last event; the rescan at the end of this test is measured against
    // it.
    total = e.payload["bytes_total"].get<std::uint64_t>();
    const double pct = e.payload["pct"].get<double>();
    EXPECT_GE(pct, last);
    EXPECT_LE(pct, 100.0);
    last = pct;
    ++with_pct;
  }
  EXPECT_GE(with_pct, 3);
  EXPECT_EQ(last, 100.0);
  EXPECT_GT(total, 0u);
  json status = d.ok("scan_status", {{"jobId", job}});
  EXPECT_EQ(status["state"], "done");
  EXPECT_FALSE(status.contains("error"));
  EXPECT_EQ(status["pct"], 100.0);
  EXPECT_TRUE(status["message"].get<std::string>().starts_with("tamam · "));
  json listed = d.ok("volumes_list")[0];
  EXPECT_EQ(listed["has_index"], true);
  EXPECT_TRUE(listed["last_scan_at"].is_string());

  // Browse and search.
  json top_folder = d.ok("query_children", {{"volumeId", id}});
  // Leaving parentId out and sending null both mean the top of the volume.
  EXPECT_EQ(top_folder, d.ok("query_children", {{"volumeId", id}, {"parentId", nullptr}}));
  json top = top_folder["rows"];
  ASSERT_EQ(top.size(), tree.dirs);  // only folders at the top
  EXPECT_EQ(top_folder["entries"], tree.dirs);
  // The dot sorts before letters, which puts the hidden folder first.
  EXPECT_EQ(top[0]["name"], ".gizli");
  json a = *std::find_if(top.begin(), top.end(), [](const json& r) { return r["name"] == "a"; });
  // Folder figures are sums over the files inside: one.bin and two.bin, 2 x 2000 bytes.
  EXPECT_EQ(a["size"], 4000);
  EXPECT_EQ(a["file_count"], 2);
  json a_folder = d.ok("query_children", {{"volumeId", id}, {"parentId", a["id"]}});
  EXPECT_EQ(a_folder["entries"], 2);
  EXPECT_EQ(a_folder["size"], 4000);
  json inside = a_folder["rows"];
  ASSERT_EQ(inside.size(), 2u);
  EXPECT_EQ(inside[0].dump(), json({{"counted_elsewhere", false},
                                    {"file_count", nullptr},
                                    {"id", inside[0]["id"]},
                                    {"is_dir", false},
                                    {"name", "one.bin"},
                                    {"path", "a/one.bin"},
                                    {"size", 2000}})
                                  .dump());
  // Matches without regard to case and on part of a name. The path in a search row is relative to
  // the volume root, unlike the absolute paths of dup_group_files below.
  json found = d.ok("query_search", {{"volumeId", id}, {"q", "ONE.b"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["path"], "a/one.bin");
  // Many names contain x1, but the filler files are under 150 bytes, so the empty answer comes
  // from minSize alone.
  EXPECT_EQ(d.ok("query_search", {{"volumeId", id}, {"q", "x1"}, {"minSize", 1000000}}), json::array());
  EXPECT_EQ(d.call("query_search", {{"volumeId", id}, {"q", ""}}).text,
            "invalid argument: search query must be non-empty");

  // Duplicates.
  const std::string hash = d.ok("hash_start", {{"volumeId", id}, {"minSize", 1}});
  // Scans and hash runs draw their numbers from one counter, so the job after scan-1 is hash-2.
  EXPECT_EQ(hash, "hash-2");
  json hs = d.wait_job(hash);
  EXPECT_EQ(hs["state"], "done");
  EXPECT_EQ(hs["pct"], 100.0);
  json groups = d.ok("dup_list", {{"volumeId", id}});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["size"], 2000);
  EXPECT_EQ(groups[0]["file_count"], 3);
  // One copy has to stay, so the gain is 2000 x (3 - 1) = 4000.
  EXPECT_EQ(groups[0]["reclaimable"], 4000);
  json files = d.ok("dup_group_files", {{"volumeId", id}, {"groupId", groups[0]["id"]}});
  ASSERT_EQ(files.size(), 3u);
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f["path"]);
  // Sorting fixes which copy each index means: 0 and 1 are the two in folder a, which get trashed,
  // and 2 is b/three.bin, which is kept.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{(tree.root / "a/one.bin").string(), (tree.root / "a/two.bin").string(),
                                             (tree.root / "b/three.bin").string()}));
  EXPECT_EQ(d.call("dup_group_files", {{"volumeId", id}, {"groupId", 999}}).text, "not found: dup group 999");

  // Keep one copy, trash the others, as the duplicates screen does.
  json actions = json::array();
  for (const auto& p : {paths[0], paths[1]}) actions.push_back({{"kind", "trash"}, {"path", p}, {"bytes", 2000}});
  json draft = d.ok("draft_create", {{"actions", actions}});
  EXPECT_EQ(draft["status"], "proposed");
  EXPECT_EQ(draft["actions"].size(), 2u);
  EXPECT_TRUE(draft["summary"].is_string());
  const std::string draft_id = draft["id"];
  EXPECT_EQ(d.ok("draft_approve", {{"id", draft_id}}), nullptr);
  json report = d.ok("draft_apply", {{"id", draft_id}});
  EXPECT_EQ(report.dump(), json({{"ok", true},
                                 {"results",
                                  {{{"action_index", 0}, {"error", nullptr}, {"ok", true}},
                                   {{"action_index", 1}, {"error", nullptr}, {"ok", true}}}}})
                               .dump());
  for (const auto& p : {paths[0], paths[1]}) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(testutil::home_trash() + "/files/" + fs::path(p).filename().string())) << p;
  }
  EXPECT_TRUE(fs::exists(paths[2]));
  // A single remaining copy is no duplicate, so the group disappears without another hash run. The
  // search below shows that the trashed file's row has left the index as well.
  EXPECT_EQ(d.ok("dup_list", {{"volumeId", id}}), json::array());
  EXPECT_EQ(d.ok("query_search", {{"volumeId", id}, {"q", "one.bin"}}), json::array());
  // The log holds one row for each action carried out, so two successful actions give two rows.
  EXPECT_EQ(count_rows(d.state->layout.registry_path,
                       "SELECT COUNT(*) FROM apply_log WHERE result = 'ok' AND draft_id = '" + draft_id + "'"),
            2);
  EXPECT_EQ(d.ok("draft_get", {{"id", draft_id}})["status"], "applied");
  EXPECT_EQ(d.ok("draft_list").size(), 1u);
  std::vector<std::string> updated;
  for (const auto& e : d.events.named("draft_updated")) updated.push_back(e.payload.dump());
  const std::string ev = json({{"draft_id", draft_id}}).dump();
  // One event each for create, approve and apply, all with the same payload.
  EXPECT_EQ(updated, (std::vector<std::string>{ev, ev, ev}));

  // A rescan takes its total from the index: no estimate, the index's total on every event.
  const std::string again = d.ok("scan_start", {{"volumeId", id}, {"includeHidden", false}});
  json fin2 = d.events.scan_finished(again).payload;
  // The hidden folder counts as one skipped entry; the file inside it is never reached.
  EXPECT_EQ(fin2["hidden_skipped"], 1);
  // Missing are the two trashed copies and .gizli/h.txt: 1204 - 3 = 1201.
  EXPECT_EQ(fin2["files_seen"], tree.files - 3);
  for (const auto& e : progress_of(d, again)) {
    EXPECT_NE(e.payload["message"], kEstimating);
    // The clean-up took the two trashed copies out of the folder totals: what is on the disk now.
    EXPECT_EQ(e.payload["bytes_total"], total - 4000);
  }
}

// What the duplicates screen does when a removal partly fails: the same draft is applied again, and
// only the action that failed is carried out the second time.
TEST(EndToEnd, RetryingAPartlyFailedRemovalTrashesOnlyWhatRemains) {
  Desk d;
  const fs::path root = fs::path(d.tmp.path()) / "Fotolar";
  const std::string same(3000, 'k');
  const fs::path keep = root / "yeni" / "kopya-keep.jpg";
  const fs::path first = root / "eski" / "kopya-first.jpg";
  const fs::path second = root / "arsiv" / "kopya-second.jpg";
  for (const auto& p : {keep, first, second}) write(p, same);
  write(root / "tek.txt", "only one");
  const std::int64_t id = d.add_volume(root.string());
  d.scan(id);
  ASSERT_EQ(d.wait_job(d.ok("hash_start", {{"volumeId", id}, {"minSize", 0}}))["state"], "done");
  ASSERT_EQ(d.ok("dup_list", {{"volumeId", id}}).at(0)["file_count"], 3);

  // The second copy is moved away behind the app's back before the user confirms.
  const fs::path away = root / "kopya-second.moved";
  // Moved after the hash run, so the index still lists the old path and the draft can be made for
  // a file that is no longer there.
  fs::rename(second, away);
  json actions = json::array();
  for (const auto& p : {first, second}) actions.push_back({{"kind", "trash"}, {"path", p.string()}, {"bytes", 3000}});
  const std::string draft = d.ok("draft_create", {{"actions", actions}})["id"];
  d.ok("draft_approve", {{"id", draft}});
  json report = d.ok("draft_apply", {{"id", draft}});
  EXPECT_EQ(report["ok"], false);
  // Results keep the order of the actions, and each has its own outcome: the first file is trashed
  // even though the second is missing.
  EXPECT_EQ(report["results"][0]["ok"], true);
  EXPECT_EQ(report["results"][1]["error"], "not found: path missing: " + second.string());
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(keep));
  // The index no longer offers the trashed copy.
  json groups = d.ok("dup_list", {{"volumeId", id}});
  ASSERT_EQ(groups.size(), 1u);
  // The kept file and the moved one remain in the group. The index has not learned of the move,
  // since only a successful action updates it here.
  EXPECT_EQ(groups[0]["file_count"], 2);

  // The copy turns up again; the retry carries out only the action that failed.
  fs::rename(away, second);
  // No new approval is needed: a draft with a failed action stays approved, so it can be applied
  // again.
  report = d.ok("draft_apply", {{"id", draft}});
  EXPECT_EQ(report["ok"], true);
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_EQ(d.ok("draft_get", {{"id", draft}})["status"], "applied");
  EXPECT_EQ(d.ok("dup_list", {{"volumeId", id}}), json::array());

  // Each copy is in the Trash once, with its original path.
  const fs::path trash = testutil::home_trash();
  for (const auto& p : {first, second}) {
    const std::string name = p.filename().string();
    EXPECT_TRUE(fs::exists(trash / "files" / name)) << name;
    std::ifstream info(trash / "info" / (name + ".trashinfo"));
    const std::string text((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
    // These names are plain ASCII letters, so the escaping used in a .trashinfo file leaves them
    // unchanged. The line break at the end makes sure the whole path matched and not just its
    // beginning.
    EXPECT_NE(text.find("Path=" + p.string() + "\n"), std::string::npos) << text;
  }
  // Counted by prefix because a second trashing would be stored under a changed name, which a
  // check for the exact name would not notice.
  int first_copies = 0;
  for (const auto& e : fs::directory_iterator(trash / "files"))
    first_copies += e.path().filename().string().starts_with("kopya-first") ? 1 : 0;
  EXPECT_EQ(first_copies, 1);
  // The retry skips the action that already succeeded without logging it again, so action 0 still
  // has a single row.
  EXPECT_EQ(count_rows(d.state->layout.registry_path,
                       "SELECT COUNT(*) FROM apply_log WHERE action_id = 0 AND draft_id = '" + draft + "'"),
            1);
}

// A group's files are written out as they are read; the answer must read exactly as the files' records
// would: names that need escaping, a file whose time the index lacks, newest first.
TEST(Commands, AGroupsFilesAnswerReadsAsTheirRecords) {
  Desk d;
  const fs::path root = fs::path(d.tmp.path()) / "v";
  // Quotes, a backslash, a tab, non-ASCII letters and U+2028 each test the hand-written JSON
  // escaping; the names with slashes put files in subfolders.
  const std::vector<std::string> names = {"plain",         "tırnak \"çift\"", "ters\\bölü",    "sekme\there",
                                          "alt/derin/boş", "alt/ünlü ğ",      "unicode \u2028"};
  // The files are all empty and therefore equal, so they form one group of 7 + 40 files. The hash
  // run needs minSize 0 to take them in.
  for (const auto& n : names) write(root / n, "");
  for (int i = 0; i < 40; ++i) write(root / "çok" / ("e" + std::to_string(i)), "");
  const std::int64_t id = d.add_volume(root.string());
  d.scan(id);
  ASSERT_EQ(d.wait_job(d.ok("hash_start", {{"volumeId", id}, {"minSize", 0}}))["state"], "done");
  const fs::path index = d.state->layout.volume_index_path(id);
  {
    // The block closes this connection before the commands read the index again.
    auto db = core::Db::open(index);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec("UPDATE nodes SET mtime = NULL WHERE name = 'plain'"));
    // Matches e1 and e10 to e19, eleven files with one shared time, so the order among equal times
    // is compared too.
    ASSERT_TRUE(db->exec("UPDATE nodes SET mtime = 1700000000 WHERE name LIKE 'e1%'"));
  }
  const json groups = d.ok("dup_list", {{"volumeId", id}});
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0]["file_count"], names.size() + 40);

  auto db = core::Db::open(index);
  ASSERT_TRUE(db) << db.error().text();
  auto files = core::hash::dup_group_files(*db, groups[0]["id"].get<std::int64_t>());
  ASSERT_TRUE(files) << files.error().text();
  // The ordered type keeps keys in the order they were added, which a comparison of the text
  // depends on; the plain type would sort them.
  desktop::ordered_json records = desktop::ordered_json::array();
  for (const auto& f : *files) records.push_back(desktop::to_json(desktop::to_dup_file_dto(f)));
  const auto answer = d.call("dup_group_files", {{"volumeId", id}, {"groupId", groups[0]["id"]}});
  // Compares the raw text, so a difference in key order, spacing or escaping fails here even if
  // both sides parse to the same value.
  EXPECT_EQ(answer.text, util::dump(records));
  const json read = json::parse(answer.text);
  ASSERT_EQ(read.size(), names.size() + 40);
  // A file without a time goes last in the newest-first order, and its time is answered as an
  // empty string, not null.
  EXPECT_EQ(read.back()["path"], (root / "plain").string());
  EXPECT_EQ(read.back()["mtime"], "");
  EXPECT_EQ(read.front()["mtime"].get<std::string>().size(), 10u);
  EXPECT_TRUE(std::any_of(read.begin(), read.end(),
                          [&](const json& f) { return f["path"] == (root / "tırnak \"çift\"").string(); }));
}

// A folder of more entries than a listing keeps: the listing keeps the largest (the biggest file sorts
// last by name, the smallest first), still folders first and then by name, and the answer carries the
// whole folder's figures.
TEST(Commands, ABigFolderListsItsLargestEntriesAndItsTrueTotals) {
  Desk d;
  const fs::path root = fs::path(d.tmp.path()) / "v";
  const fs::path big = root / "big";
  std::uint64_t bytes = 0;
  for (int i = 0; i < 2999; ++i) {
    char name[16];
    // Zero padding makes the order by name the same as the order by number, which the checks on
    // f0501 and on the sorted rows rely on.
    std::snprintf(name, sizeof name, "f%04d", i);
    // Files 0 to 500 get 1 byte, and the other 2498 get 10. With sub and zzz-largest that makes
    // 2500 entries bigger than one byte, exactly as many as the listing keeps.
    const std::string body(i < 501 ? 1 : 10, 'x');
    write(big / name, body);
    bytes += body.size();
  }
  write(big / "sub" / "inner", std::string(50, 'y'));  // 50 bytes: among the largest, a folder
  write(big / "zzz-largest", std::string(70000, 'z'));
  bytes += 50 + 70000;
  const auto id = d.add_volume(root.string());
  d.scan(id);

  json top = d.ok("query_children", {{"volumeId", id}});
  ASSERT_EQ(top["rows"].size(), 1u);
  // The volume root holds only the folder big, yet its size covers everything below it: 501 +
  // 24980 + 50 + 70000 = 95531 bytes.
  EXPECT_EQ(top["entries"], 1);
  EXPECT_EQ(top["size"], bytes);
  json folder = d.ok("query_children", {{"volumeId", id}, {"parentId", top["rows"][0]["id"]}});
  // Counts direct children: 2999 numbered files, sub and zzz-largest. The file inside sub adds to
  // the size but not to the entries.
  EXPECT_EQ(folder["entries"], 3001);
  EXPECT_EQ(folder["size"], bytes);
  const json& rows = folder["rows"];
  ASSERT_EQ(rows.size(), 2500u);
  EXPECT_EQ(rows[0]["name"], "sub");
  EXPECT_EQ(rows[2499]["name"], "zzz-largest");
  EXPECT_EQ(rows[2499]["size"], 70000);
  // The first numbered file with 10 bytes, directly after the only folder.
  EXPECT_EQ(rows[1]["name"], "f0501");
  // The 501 one-byte files are the ones left out; the rest go by name.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_GE(rows[i]["size"].get<std::uint64_t>(), 10u) << rows[i];
    // Row 0 is the folder, which stands first whatever its name, so names are compared from row 2
    // on.
    if (i > 1) {
      EXPECT_LT(rows[i - 1]["name"].get<std::string>(), rows[i]["name"].get<std::string>());
    }
  }
}

TEST(Commands, VolumeAndJobErrorsAnswerTheirTexts) {
  Desk d;
  Tree tree(fs::path(d.tmp.path()) / "t", 1, 2);
  Tree other(fs::path(d.tmp.path()) / "t2", 1, 2);
  write(fs::path(d.tmp.path()) / "plain.txt", "x");
  const std::string missing = (fs::path(d.tmp.path()) / "nope").string();
  EXPECT_EQ(d.call("volume_add", {{"path", missing}}).text,
            "canonicalize " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(d.call("volume_add", {{"path", (fs::path(d.tmp.path()) / "plain.txt").string()}}).text,
            "not a directory: " + (fs::path(d.tmp.path()) / "plain.txt").string());
  const std::int64_t id = d.add_volume(tree.root.string());

  EXPECT_EQ(d.call("scan_start", {{"volumeId", 77}}).text, "not found: volume 77");
  EXPECT_EQ(d.call("hash_start", {{"volumeId", 77}, {"minSize", 1}}).text, "not found: volume 77");
  // The volume exists but was never scanned. Hashing answers with a text of its own, different
  // from the one the listings below give.
  EXPECT_EQ(d.call("hash_start", {{"volumeId", id}, {"minSize", 1}}).text, desktop::kIndexNeededMessage);
  const std::string no_index = desktop::kNoIndexMessage;
  EXPECT_EQ(d.call("query_children", {{"volumeId", id}}).text, no_index);
  EXPECT_EQ(d.call("query_search", {{"volumeId", id}, {"q", "a"}}).text, no_index);
  EXPECT_EQ(d.call("dup_list", {{"volumeId", id}}).text, no_index);
  EXPECT_EQ(d.call("dup_group_files", {{"volumeId", id}, {"groupId", 1}}).text, no_index);
  for (const char* cmd : {"scan_pause", "scan_resume", "scan_cancel", "scan_status", "hash_status"}) {
    EXPECT_EQ(d.call(cmd, {{"jobId", "scan-9"}}).text, "unknown job scan-9");
  }
  EXPECT_EQ(d.call("draft_get", {{"id", "x"}}).text, "not found: draft x");
  EXPECT_EQ(d.call("draft_create", {{"actions", json::array()}}).text,
            "invalid argument: draft must have at least one action");
  // The path lies in no registered volume, so the draft is refused when it is created, before
  // anyone could approve it.
  EXPECT_EQ(d.call("draft_create", {{"actions", {{{"kind", "mkdir"}, {"path", "/etc/x"}}}}}).text,
            "path escapes volume root: /etc/x");
  // A refused draft leaves no trace: nothing is stored and no event goes out.
  EXPECT_EQ(d.ok("draft_list"), json::array());
  EXPECT_TRUE(d.events.named("draft_updated").empty());

  // A volume whose root went away registers no job.
  fs::remove_all(tree.root);
  EXPECT_EQ(d.call("scan_start", {{"volumeId", id}}).text, "volume root missing: " + tree.root.string());
  const std::string first = d.ok("scan_start", {{"volumeId", d.add_volume((fs::path(d.tmp.path()) / "t2").string())}});
  // The refused scan_start and hash_start calls above used up no number, so the first job that
  // really starts is scan-1.
  EXPECT_EQ(first, "scan-1");
  d.events.scan_finished(first);

  EXPECT_EQ(d.ok("volume_remove", {{"id", id}}), nullptr);
  // Removing a volume that is already gone succeeds too, so a repeated call does no harm.
  EXPECT_EQ(d.ok("volume_remove", {{"id", id}}), nullptr);
  EXPECT_EQ(d.call("volume_remove", {{"id", "1"}}).text,
            "invalid args `id` for command `volume_remove`: invalid type: string \"1\", expected i64");
}

TEST(Commands, DraftStatesAndAFailedActionKeepTheDraftApproved) {
  Desk d;
  Tree tree(fs::path(d.tmp.path()) / "t", 1, 2);
  d.add_volume(tree.root.string());
  const std::string a = (tree.root / "a/one.bin").string();
  // The third action is an array with its kind first, and is accepted like the object form. The
  // bytes given for one.bin are 1 although the file has 2000; the action still succeeds, so that
  // figure is not checked against the disk.
  json draft = d.ok("draft_create", {{"actions",
                                      {{{"kind", "trash"}, {"path", a}, {"bytes", 1}},
                                       {{"kind", "trash"}, {"path", (tree.root / "gone.txt").string()}, {"bytes", 1}},
                                       {"mkdir", (tree.root / "yeni").string()}}}});
  const std::string id = draft["id"];
  EXPECT_EQ(d.call("draft_apply", {{"id", id}}).text, "draft not approved");
  d.ok("draft_approve", {{"id", id}});
  EXPECT_EQ(d.call("draft_approve", {{"id", id}}).text, "invalid draft state: cannot approve from approved");
  json report = d.ok("draft_apply", {{"id", id}});
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["results"][0]["ok"], true);
  EXPECT_EQ(report["results"][1]["ok"], false);
  EXPECT_EQ(report["results"][1]["error"], "not found: path missing: " + (tree.root / "gone.txt").string());
  // An action after a failed one is still carried out.
  EXPECT_EQ(report["results"][2]["ok"], true);
  EXPECT_EQ(d.ok("draft_get", {{"id", id}})["status"], "approved");
  EXPECT_TRUE(fs::is_directory(tree.root / "yeni"));
  // An approved draft can still be rejected after part of it was applied; what was done before
  // stays done.
  EXPECT_EQ(d.ok("draft_reject", {{"id", id}}), nullptr);
  EXPECT_EQ(d.call("draft_reject", {{"id", id}}).text, "invalid draft state: cannot reject from rejected");
  // created, approved, applied (with a failure), rejected
  EXPECT_EQ(d.events.named("draft_updated").size(), 4u);
}

// Texts holding a NUL would be cut short by the system and SQLite: refused, or matching nothing.
TEST(Commands, ANulInsideATextIsNeverCutShort) {
  Desk d;
  Tree tree(fs::path(d.tmp.path()) / "t", 1, 2);
  // Read as a C string this would end at the NUL and name the tree's root, a valid folder, so a
  // cut path would be registered without any error.
  const std::string cut = tree.root.string() + std::string(1, '\0') + "/etc";
  EXPECT_EQ(d.call("volume_add", {{"path", cut}}).text, "invalid argument: path contains NUL");
  EXPECT_EQ(d.ok("volumes_list"), json::array());

  const std::int64_t id = d.add_volume(tree.root.string());
  d.scan(id);
  // Shows that the plain word finds a file, so the empty answers below are due to the NUL.
  EXPECT_EQ(d.ok("query_search", {{"volumeId", id}, {"q", "one"}}).size(), 1u);
  // A lone NUL is a text of length 1, so it is not refused as an empty query. The second text, if
  // cut at the NUL, would become "one" and find one.bin.
  for (const std::string& q : {std::string(1, '\0'), "one" + std::string(1, '\0') + "zz"})
    EXPECT_EQ(d.ok("query_search", {{"volumeId", id}, {"q", q}}), json::array()) << q.size();
}

// The data folder inside a registered folder: no draft may trash or move it, or anything in it, and a
// draft that names it anyway (written before, or by hand) is refused when applied.
TEST(Commands, TheAppsOwnFoldersAreNeverTouchedByADraft) {
  Desk d;
  // Registers the folder that contains the data directory, so its paths are inside a volume and
  // the refusal cannot come from the volume check.
  d.add_volume(d.tmp.path());
  const std::string data = d.data_dir.string(), registry = data + "/registry.db";
  const std::string refused = "invalid argument: the app's own folders are not touched: ";
  for (const std::string& path : {data, registry})
    EXPECT_EQ(d.call("draft_create", {{"actions", {{{"kind", "trash"}, {"path", path}, {"bytes", 1}}}}}).text,
              refused + path);
  // The source of a move is checked as well, here in the array form of an action.
  EXPECT_EQ(d.call("draft_create", {{"actions", {{"move", data + "/indexes", d.tmp.path() + "/x"}}}}).text,
            refused + data + "/indexes");
  EXPECT_EQ(d.ok("draft_list"), json::array());

  auto reg = d.state->layout.open_registry();
  ASSERT_TRUE(reg);
  // Writes the draft straight into the registry, already approved, to get past the check in
  // draft_create and reach the one made on apply.
  ASSERT_TRUE(
      reg->exec("INSERT INTO drafts (id, status, summary_json) VALUES ('old', 'approved', "
                "'[{\"kind\":\"trash\",\"path\":\"" +
                registry + "\",\"bytes\":1}]')"));
  json report = d.ok("draft_apply", {{"id", "old"}});
  EXPECT_EQ(report["ok"], false);
  // On apply the refusal is reported as the failed result of that action, while the command itself
  // answers normally.
  EXPECT_EQ(report["results"][0]["error"], refused + registry);
  EXPECT_TRUE(fs::is_regular_file(registry));
  EXPECT_EQ(d.ok("volumes_list").size(), 1u);
}

// GLib looks up the home and data directories once and keeps them, so a HOME changed later would
// send the trashed test files to the real user's Trash.
int main(int argc, char** argv) { return testutil::run_with_throwaway_home(argc, argv); }
