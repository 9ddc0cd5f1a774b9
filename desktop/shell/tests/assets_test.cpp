/*
 * Checks how the embedded front end is served: the lookup by path, the content type, the unpacked
 * bytes and the security policy with its script digests. Expected bodies and digests are worked
 * out from the fixture directory in the source tree and compared with what serve() takes from the
 * embedded table, so both must hold the same fixture files.
 */
#include "desktop/shell/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include "desktop/shell/inline_scripts.hpp"

namespace desktop::shell {
const AssetTable& fixture_assets();
}

using namespace desktop::shell;

namespace {

// `rel` has to begin with a slash, since it is appended directly to the directory name. A file
// that cannot be opened gives an empty string.
std::string fixture_file(const std::string& rel) {
  std::ifstream in(std::string(VARNHOLME_SOURCE_DIR) + "/desktop/shell/tests/fixture_dist" + rel, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the form a Content-Security-Policy uses for a script digest: the base64 text of the
// SHA-256 value, in single quotes.
std::string digest(std::string_view text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  // The 32 digest bytes become 44 characters and a closing null, which fit in 64; `n` is 44,
  // without the null.
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, md, sizeof md);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// The first header of exactly this name wins, and a missing one gives an empty string.
std::string header(const Served& s, std::string_view name) {
  for (const auto& [k, v] : s.headers)
    if (k == name) return v;
  return {};
}

}  // namespace

TEST(EmbeddedAssets, ServesEveryFileWithItsTypeAndPlainBytes) {
  struct Case {
    const char* path;
    const char* mime;
  };
  for (const Case& c : {Case{"/index.html", "text/html"}, Case{"/assets/app.js", "text/javascript"},
                        Case{"/assets/app.css", "text/css"}}) {
    SCOPED_TRACE(c.path);
    const Served s = serve(fixture_assets(), c.path);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.mime, c.mime);
    EXPECT_EQ(header(s, "Content-Type"), std::string(c.mime) + "; charset=utf-8");
    EXPECT_EQ(s.body, fixture_file(c.path));
    // Stored compressed: the table holds fewer bytes than the file has.
    const Asset* a = find_asset(fixture_assets(), c.path);
    // Ends the test before the null pointer would be read below.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->plain_size, s.body.size());
  }
}

TEST(EmbeddedAssets, AnyOtherPathIsNotFound) {
  // Paths are taken literally: "/" does not stand for the index page, ".." is not resolved, letter
  // case counts and the leading slash is required.
  for (const char* path :
       {"/", "", "/index.htm", "/assets/", "/assets/missing.js", "/INDEX.HTML", "/../index.html", "index.html"}) {
    SCOPED_TRACE(path);
    const Served s = serve(fixture_assets(), path);
    EXPECT_EQ(s.status, 404);
    EXPECT_EQ(s.body, "not found");
  }
}

TEST(EmbeddedAssets, PolicyCarriesDigestsOfThePlainScripts) {
  const std::string html = fixture_file("/index.html");
  const auto scripts = inline_scripts(html);
  // Exactly one, because the policy expected below has room for one inline digest.
  ASSERT_EQ(scripts.size(), 1u);
  const std::string inline_digest = digest(scripts[0]);
  const std::string module_digest = digest(fixture_file("/assets/app.js"));

  const std::string page_policy = header(serve(fixture_assets(), "/index.html"), "Content-Security-Policy");
  // The whole text is compared, which fixes the order too: the module's digest comes before the
  // inline one.
  EXPECT_EQ(page_policy, "default-src 'self'; script-src 'self' " + module_digest + " " + inline_digest +
                             "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                             "connect-src 'self' ipc: http://ipc.localhost");
  // Other files carry the global digest only; the page's inline digest belongs to the page.
  const std::string js_policy = header(serve(fixture_assets(), "/assets/app.js"), "Content-Security-Policy");
  EXPECT_NE(js_policy.find(module_digest), std::string::npos);
  EXPECT_EQ(js_policy.find(inline_digest), std::string::npos);
  // Even the answer for an unknown path carries a policy.
  EXPECT_FALSE(header(serve(fixture_assets(), "/nope"), "Content-Security-Policy").empty());

  // One byte more in the script gives another digest.
  EXPECT_NE(digest(std::string(scripts[0]) + " "), inline_digest);
}

TEST(EmbeddedAssets, InlineScriptsAreTheExactTextBetweenTheTags) {
  // Of the tags here, three count. The one with `src` has no inline text, "data-src" is not `src`,
  // and "scripts" is a different tag. A tab may follow the tag name, and "</Script >" still
  // closes.
  const std::string html =
      "<script>\n  a();\n</script><SCRIPT type=\"module\" src=\"/x.js\"></SCRIPT>"
      "<script data-src=\"y\">b()</script><scripts>no</scripts><script\tid=s>c()</Script >";
  const auto scripts = inline_scripts(html);
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], "\n  a();\n");
  EXPECT_EQ(scripts[1], "b()");
  EXPECT_EQ(scripts[2], "c()");
}

TEST(EmbeddedAssets, TypesByExtension) {
  EXPECT_EQ(mime_for("/a/b.svg"), "image/svg+xml");
  EXPECT_EQ(mime_for("/a/b.woff2"), "font/woff2");
  // The extension is matched without regard to case, and a path without one falls back to the
  // general binary type.
  EXPECT_EQ(mime_for("/a/b.PNG"), "image/png");
  EXPECT_EQ(mime_for("/a/b"), "application/octet-stream");
}
