#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "desktop/app/texts.hpp"
#include "desktop/indexes/query_cache.hpp"
#include "desktop/tests/desk_fixture.hpp"

// Every scan makes the volume's index anew (an empty file, then its tables); reads that open it in
// between must answer as for a volume with no index, never with the engine's own words.
TEST(QueryCache, ReadsDuringRescansAnswerRowsOrTheNoIndexText) {
  desktest::Desk desk;
  testutil::TempDir folder;
  for (int d = 0; d < 5; ++d)
    for (int f = 0; f < 40; ++f)
      desktest::write(std::filesystem::path(folder.path()) / ("d" + std::to_string(d)) / ("f" + std::to_string(f)),
                      std::to_string(f % 7));
  const auto volume = desk.add_volume(folder.path());

  std::atomic<bool> scanning{true};
  std::set<std::string> errors;
  std::atomic<int> answered{0};
  std::thread reader([&] {
    const char* reads[] = {"query_children", "dup_list"};
    for (int i = 0; scanning.load(); ++i) {
      auto r = desk.call(reads[i % 2], {{"volumeId", volume}});
      if (!r.ok) errors.insert(r.text);
      answered.fetch_add(1);
    }
  });
  for (int i = 0; i < 40; ++i) desk.scan(volume);
  scanning = false;
  reader.join();

  EXPECT_GT(answered.load(), 0);
  for (const auto& e : errors) EXPECT_EQ(e, desktop::kNoIndexMessage);
}

// Another party cuts the index file short while reads run (a disk tool, a sync client, `truncate`):
// every read answers rows or, once the cut is met, the page's words for a damaged index set aside;
// the app never dies. A query connection that mapped the file into memory died of SIGBUS when a read
// touched a page past the new end.
TEST(QueryCache, AnIndexCutShortWhileReadsRunGivesTheDamagedTextNeverACrash) {
  namespace fs = std::filesystem;
  desktest::Desk desk;
  testutil::TempDir folder;
  for (int f = 0; f < 2400; ++f)
    desktest::write(fs::path(folder.path()) / "big" / ("file-" + std::to_string(f) + ".txt"), std::to_string(f % 5));
  const auto volume = desk.add_volume(folder.path());
  ASSERT_EQ(desk.scan(volume)["failed"], false);
  const auto big = desk.ok("query_children", {{"volumeId", volume}})["rows"][0]["id"].get<std::int64_t>();
  desktop::close_query_cache();  // folds the log in: the index is one file
  const fs::path index = desk.state->layout.volume_index_path(volume);
  std::string whole;
  {
    std::ifstream in(index, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(whole.size(), 256u * 1024);

  std::mt19937 rng(38);
  int met_the_cut = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    desktop::remove_sqlite_bundle(index);
    std::ofstream(index, std::ios::binary) << whole;
    desktop::invalidate_volume_query_cache(volume);
    std::atomic<bool> cut{false};
    std::vector<std::string> errors;
    std::thread reader([&] {
      // Reads go on until one meets the cut (or a few after it was made, the rest from pages read before).
      for (int after_cut = 0; after_cut < 50;) {
        const bool was_cut = cut.load();
        const auto r = (after_cut % 2 == 0) ? desk.call("query_children", {{"volumeId", volume}, {"parentId", big}})
                                            : desk.call("query_search", {{"volumeId", volume}, {"q", "file-1"}});
        if (!r.ok) {
          errors.push_back(r.text);
          break;
        }
        if (was_cut) ++after_cut;
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ASSERT_EQ(::truncate(index.c_str(), static_cast<off_t>(whole.size() / (2 + rng() % 6))), 0);
    cut = true;
    reader.join();
    for (const auto& e : errors) {
      EXPECT_TRUE(e.starts_with("Bu klasörün tarama indeksi bozuk")) << e;
      ++met_the_cut;
    }
  }
  EXPECT_GT(met_the_cut, 0);
  desktop::close_query_cache();
}
