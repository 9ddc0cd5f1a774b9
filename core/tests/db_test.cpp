/*
 * Checks two things about database files on disk: whether the damage test tells intact files from
 * cut or foreign ones, and whether a read-only connection can read everything but change nothing.
 * Both tests start from several_pages(), which writes 200 volume rows and closes the file, so its
 * bytes can be copied, cut and linked to.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/db/db.hpp"
#include "core/db/migrate.hpp"
#include "db_test_support.hpp"

namespace fs = std::filesystem;

namespace {

// A real database of several pages, closed.
fs::path several_pages(const dbtest::TempDir& dir) {
  const fs::path p = fs::path(dir.path()) / "big.db";
  auto db = dbtest::fresh_db(p);
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(db.insert_volume("/srv/volume-with-a-long-name-" + std::to_string(i)));
  return p;
}

}  // namespace

TEST(FileLooksDamaged, HeaderAndLengthAgainstThePagesTheHeaderCounts) {
  dbtest::TempDir dir;
  const fs::path whole = several_pages(dir);
  const auto size = fs::file_size(whole);
  // More than 16384 bytes, so the half-length and one-page-short copies below still hold a full
  // header and fail on length alone.
  ASSERT_GT(size, 4 * 4096u);
  std::ifstream in(whole, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});

  struct Case {
    const char* name;
    std::string content;
    bool damaged;
  };
  // The last case overwrites bytes 16 and 17, where SQLite keeps the page size in big-endian
  // order: 0x0300 is 768, not a power of two. The explicit length 2 keeps the zero byte in the
  // string.
  const Case cases[] = {
      {"whole", bytes, false},
      {"empty (a new database)", "", false},
      {"cut in half", bytes.substr(0, size / 2), true},
      {"one page short", bytes.substr(0, size - 4096), true},
      {"shorter than a header", bytes.substr(0, 50), true},
      {"not SQLite", std::string(8192, 'x'), true},
      {"page size not a power of two", bytes.substr(0, 16) + std::string("\x03\x00", 2) + bytes.substr(18), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = fs::path(dir.path()) / "case.db";
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the check reads it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(core::db::file_looks_damaged(p), c.damaged);
  }
  EXPECT_FALSE(core::db::file_looks_damaged(fs::path(dir.path()) / "missing.db"));
  EXPECT_FALSE(core::db::file_looks_damaged(dir.path()));  // a folder is no file to judge

  // A link is judged by the file it leads to.
  const fs::path cut = fs::path(dir.path()) / "cut.db";
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, size / 2);
  fs::create_symlink(cut, fs::path(dir.path()) / "link-to-cut.db");
  EXPECT_TRUE(core::db::file_looks_damaged(fs::path(dir.path()) / "link-to-cut.db"));
  fs::create_symlink(whole, fs::path(dir.path()) / "link-to-whole.db");
  EXPECT_FALSE(core::db::file_looks_damaged(fs::path(dir.path()) / "link-to-whole.db"));

  // A FIFO, or a link to one, is no file to judge and is never read: the bytes waiting in it stay.
  const fs::path fifo = fs::path(dir.path()) / "fifo.db";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Holding both ends open keeps the written bytes in the FIFO. Non-blocking mode makes the final
  // read fail instead of hang if something had drained them.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "unread", 6), 6);
  fs::create_symlink(fifo, fs::path(dir.path()) / "link-to-fifo.db");
  EXPECT_FALSE(core::db::file_looks_damaged(fifo));
  EXPECT_FALSE(core::db::file_looks_damaged(fs::path(dir.path()) / "link-to-fifo.db"));
  char got[16] = {};
  EXPECT_EQ(::read(fd, got, sizeof got), 6);
  ::close(fd);
}

TEST(OpenReadOnly, ReadsTheWholeFileAndRefusesEveryWrite) {
  dbtest::TempDir dir;
  const fs::path p = several_pages(dir);
  auto db = core::Db::open_read_only(p);
  ASSERT_TRUE(db) << db.error().text();
  auto volumes = db->list_volumes();
  ASSERT_TRUE(volumes);
  EXPECT_EQ(volumes->size(), 200u);
  auto written = db->insert_volume("/srv/new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "sqlite: attempt to write a readonly database");
  // A failed read-only open must not leave a new empty file behind, as an ordinary SQLite open
  // would.
  EXPECT_FALSE(core::Db::open_read_only(fs::path(dir.path()) / "missing.db"));
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "missing.db"));
}
