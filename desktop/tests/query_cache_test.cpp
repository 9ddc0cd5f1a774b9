#include <atomic>
#include <set>
#include <thread>

#include "desktop/app/texts.hpp"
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
