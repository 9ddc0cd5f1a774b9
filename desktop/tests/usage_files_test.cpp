/*
 * Checks the two small files behind usage reporting: the install id and the consent setting. The
 * id tests go from the UUID parser to load_install_id, which reuses a readable id and otherwise
 * makes a new random one, writing it when the location allows. The consent tests go from the
 * strict text parser, which answers true, false or nothing, to load_usage_enabled, which turns
 * nothing into consent on. Tests that touch the disk work in their own temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/tests/temp_dir.hpp"
#include "desktop/telemetry/usage_files.hpp"

namespace tel = desktop::telemetry;

namespace {

// Binary mode keeps line ends and odd bytes exact. A file that cannot be opened reads as empty
// text.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the text is on file before the code
// under test reads it. Existing content is replaced.
void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and leaves the permissions.
  return st.st_mode & 0777;
}

// Parsing to itself proves the id is already lower case and hyphenated. Index 14, after 8 digits,
// a hyphen, 4 digits and a hyphen, holds the version digit; the length is checked before it is
// read.
bool canonical_v4(const std::string& id) { return tel::parse_uuid(id) == id && id.size() == 36 && id[14] == '4'; }

}  // namespace

TEST(ParseUuid, AcceptsTheStandardTextFormsAndAnswersTheCanonicalOne) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "URN:UUID:67E55044-10b1-426f-9247-bb680e5fe0c8"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tel::parse_uuid(text), canonical);
  }
}

// Braces and the urn prefix are accepted only around the hyphenated form. The last text has the
// right length and digits but its first hyphen is one place early.
TEST(ParseUuid, RefusesEverythingElse) {
  for (const char* text : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8a",
                           "67e55044_10b1_426f_9247_bb680e5fe0c8", "g7e55044-10b1-426f-9247-bb680e5fe0c8",
                           "{67e5504410b1426f9247bb680e5fe0c8}", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8", " 67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "67e5504-410b1-426f-9247-bb680e5fe0c8"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tel::parse_uuid(text), std::nullopt);
  }
}

TEST(InstallId, AnUpperCaseIdWithALineEndIsUsedInLowerCaseAndTheFileKeepsItsText) {
  testutil::TempDir tmp;
  const std::filesystem::path file = tmp / "install_id";
  write(file, "67E55044-10B1-426F-9247-BB680E5FE0C8\n");
  EXPECT_EQ(tel::load_install_id(file), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // Normalising happens in memory; a usable file is not rewritten.
  EXPECT_EQ(read(file), "67E55044-10B1-426F-9247-BB680E5FE0C8\n");
}

TEST(InstallId, AnyOtherContentIsReplacedByANewRandomId) {
  // Plain text, an empty file and bytes that are not valid UTF-8 all take the same path.
  for (const std::string& content : {std::string("not an id"), std::string(""), std::string("\xff\xfe")}) {
    SCOPED_TRACE(content);
    testutil::TempDir tmp;
    const std::filesystem::path file = tmp / "install_id";
    write(file, content);
    const std::string id = tel::load_install_id(file);
    EXPECT_TRUE(canonical_v4(id)) << id;
    // The new id is stored without a line end, and the file is open to its owner alone.
    EXPECT_EQ(read(file), id);
    EXPECT_EQ(mode_of(file), 0600u);
  }
}

TEST(InstallId, AMissingDirectoryIsCreatedAndTheIdIsKeptAcrossStarts) {
  testutil::TempDir tmp;
  const std::filesystem::path file = std::filesystem::path(tmp.path()) / "a" / "b" / "install_id";
  const std::string id = tel::load_install_id(file);
  EXPECT_TRUE(canonical_v4(id)) << id;
  EXPECT_EQ(read(file), id);
  // The second load must find the stored id, since a fresh random one would differ.
  EXPECT_EQ(tel::load_install_id(file), id);
}

TEST(InstallId, AnUnwritableLocationStillGivesAnIdForThisRun) {
  testutil::TempDir tmp;
  // A regular file stands where the directory should be, so neither creating the folder nor
  // writing the id can succeed, whatever rights the test runs with.
  write(tmp / "plain-file", "x");
  const std::string id = tel::load_install_id(std::filesystem::path(tmp / "plain-file") / "install_id");
  EXPECT_TRUE(canonical_v4(id)) << id;
}

// No value means the text was refused, which differs from a stored false. An array with exactly
// one boolean is accepted like the object. Unknown keys are skipped, even with an "enabled" nested
// inside, but a repeated key, trailing text or a byte order mark refuses the whole text.
TEST(UsageSettingsFile, ReadsTheConsentOnlyFromAWellFormedText) {
  struct Case {
    const char* text;
    std::optional<bool> enabled;
  } cases[] = {
      {R"({"enabled":false})", false},
      {R"({"enabled":true})", true},
      {R"({"enabled":false,"x":1})", false},
      {R"( { "x" : {"enabled": true}, "enabled" : false } )", false},
      {"[false]", false},
      {" [true]\n", true},
      {R"({"enabled":"no"})", std::nullopt},
      {"{}", std::nullopt},
      {R"({"enabled":false}x)", std::nullopt},
      {R"({"enabled":false,"enabled":false})", std::nullopt},
      {"[false,true]", std::nullopt},
      {"[]", std::nullopt},
      {"false", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF{\"enabled\":false}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tel::parse_usage_enabled(c.text), c.enabled);
  }
}

TEST(UsageSettingsFile, MissingOrBrokenFilesMeanConsentOn) {
  testutil::TempDir tmp;
  const std::filesystem::path file = tmp / "usage.json";
  EXPECT_TRUE(tel::load_usage_enabled(file));
  write(file, "[false]");
  EXPECT_FALSE(tel::load_usage_enabled(file));
  // The bad byte sits in a key that would be ignored, yet it spoils the whole text, so the false
  // beside it does not count.
  write(file, "{\"enabled\":false,\"x\":\"\xff\"}");
  EXPECT_TRUE(tel::load_usage_enabled(file));
  EXPECT_EQ(tel::usage_json(false), R"({"enabled":false})");
  EXPECT_EQ(tel::usage_json(true), R"({"enabled":true})");
}
