/*
 * Pins the exact JSON text of the records and events passed to the page. Each case builds a
 * record, turns it into ordered JSON through its to_json overload, and has the dumped text
 * compared with a literal, so a renamed key, a changed order or a null that goes missing fails the
 * test. Fields left out of an initializer show their defaults: a volume's index_complete is true,
 * and a finished scan has failed false and index "new".
 */
#include <gtest/gtest.h>

#include "desktop/bridge/records.hpp"

using namespace desktop;

namespace {
// The ordered JSON type keeps keys as they were inserted, which is what makes their order
// testable.
std::string text(const util::ordered_json& j) { return util::dump(j); }
}  // namespace

TEST(Records, EveryRecordWritesAllKeysInOrderWithNulls) {
  struct Case {
    // Holds the finished JSON and not the record, so that records of different types fit in one
    // table. The extremes are deliberate: a size of 18446744073709551615, the largest 64-bit
    // value, must come out digit for digit, which a detour through double would lose, and a float
    // percentage must print as 33.333336. The keys of an action depend on its kind: move and
    // rename carry from and to, mkdir a path alone.
    util::ordered_json value;
    const char* json;
  } cases[] = {
      {to_json(VolumeDto{3, "/home/u/Belgeler", std::nullopt, std::nullopt, false}),
       R"({"id":3,"root_path":"/home/u/Belgeler","label":null,"last_scan_at":null,"has_index":false,"index_complete":true})"},
      {to_json(VolumeDto{4, "/a", "Yedek", "2026-01-02 03:04:05", true, false}),
       R"({"id":4,"root_path":"/a","label":"Yedek","last_scan_at":"2026-01-02 03:04:05","has_index":true,"index_complete":false})"},
      {to_json(ChildRowDto{9, "a.txt", false, 12, std::nullopt, "d/a.txt"}),
       R"({"id":9,"name":"a.txt","is_dir":false,"size":12,"file_count":null,"path":"d/a.txt","counted_elsewhere":false})"},
      {to_json(ChildRowDto{7, "b.txt", false, 12, std::nullopt, "e/b.txt", true}),
       R"({"id":7,"name":"b.txt","is_dir":false,"size":12,"file_count":null,"path":"e/b.txt","counted_elsewhere":true})"},
      {to_json(ChildRowDto{8, "d", true, 18446744073709551615ull, 2, "d"}),
       R"({"id":8,"name":"d","is_dir":true,"size":18446744073709551615,"file_count":2,"path":"d","counted_elsewhere":false})"},
      {to_json(DupGroupDto{1, 10, "ab", 3, 20}), R"({"id":1,"size":10,"hash":"ab","file_count":3,"reclaimable":20})"},
      {to_json(DupFileDto{5, "/x/y", "", 7}), R"({"node_id":5,"path":"/x/y","mtime":"","size":7})"},
      {to_json(DraftDto{"d-1", "proposed", {ActionDto::trash("/a", 5), ActionDto::move("/b", "/c")}, std::nullopt}),
       R"({"id":"d-1","status":"proposed","actions":[{"kind":"trash","path":"/a","bytes":5,"index_bytes":null},)"
       R"({"kind":"move","from":"/b","to":"/c"}],"summary":null})"},
      {to_json([] {
         // The factory call sets only path and bytes, so index_bytes is filled in afterwards,
         // inside a lambda that is called on the spot. The earlier trash case shows the same key
         // as null when it isn't set.
         auto a = ActionDto::trash("/t", 0);
         a.index_bytes = 491520;
         return a;
       }()),
       R"({"kind":"trash","path":"/t","bytes":0,"index_bytes":491520})"},
      {to_json(ActionDto::rename("/r", "/s")), R"({"kind":"rename","from":"/r","to":"/s"})"},
      {to_json(ActionDto::mkdir("/m")), R"({"kind":"mkdir","path":"/m"})"},
      {to_json(ApplyReportDto{true, {{0, true, std::nullopt}, {1, true, std::nullopt}}}),
       R"({"ok":true,"results":[{"action_index":0,"ok":true,"error":null},{"action_index":1,"ok":true,"error":null}]})"},
      {to_json(ApplyReportDto{false, {{0, false, "path missing: /a"}}}),
       R"({"ok":false,"results":[{"action_index":0,"ok":false,"error":"path missing: /a"}]})"},
      {to_json(JobProgressEvent{"scan-1", std::nullopt, std::nullopt, std::nullopt, "yalnız metin"}),
       R"({"job_id":"scan-1","pct":null,"bytes_done":null,"bytes_total":null,"message":"yalnız metin"})"},
      {to_json(JobProgressEvent{"hash-2", 1.0f / 3.0f * 100.0f, 1, 3, std::nullopt}),
       R"({"job_id":"hash-2","pct":33.333336,"bytes_done":1,"bytes_total":3,"message":null})"},
      {to_json(ScanFinishedEvent{7, false, 120, 14, 0, 2, "tamam · 120 dosya · 14 klasör · 0 hata", "scan-4"}),
       R"({"volume_id":7,"cancelled":false,"files_seen":120,"dirs_seen":14,"errors_skipped":0,"hidden_skipped":2,)"
       R"("message":"tamam · 120 dosya · 14 klasör · 0 hata","job_id":"scan-4","failed":false,"index":"new"})"},
      {to_json(ScanFinishedEvent{7, true, 3, 1, 0, 0, "iptal · 3 dosya · 0 hata", "scan-5", false, kIndexPrevious}),
       R"({"volume_id":7,"cancelled":true,"files_seen":3,"dirs_seen":1,"errors_skipped":0,"hidden_skipped":0,)"
       R"("message":"iptal · 3 dosya · 0 hata","job_id":"scan-5","failed":false,"index":"previous"})"},
      {to_json(FolderDto{{}, 4, std::nullopt, false}), R"({"rows":[],"entries":4,"size":null,"complete":false})"},
      {to_json(DraftUpdatedEvent{"x"}), R"({"draft_id":"x"})"},
      {to_json(std::vector<VolumeDto>{}), "[]"},
  };
  // Compares whole texts; on a failure the printed JSON tells which case it was.
  for (const auto& c : cases) EXPECT_EQ(text(c.value), c.json);
}
