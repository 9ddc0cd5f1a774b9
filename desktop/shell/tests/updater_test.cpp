// Manifest, signature and install checks of the updater against packages signed at test time with
// Debian's minisign, fetched over real HTTP from a loopback server.
#include "desktop/shell/updater.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "desktop/shell/minisign.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

// POSIX leaves this declaration to the program. It is handed to the spawned child so that it runs
// with the test's own environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace desktop::shell;
using util::json;

namespace {

// Binary mode keeps every byte as stored. A file that cannot be opened yields an empty string, the
// same as an empty file, so a missing fixture shows up later as a failed comparison or parse.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the text is flushed before the
// caller reads the file or starts a program on it. Existing content is truncated.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Runs a program found through PATH, waits for it and reports whether it exited with status 0. A
// failed spawn, a non-zero exit and death by a signal all give false.
bool run_quiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers refer into args, which is this function's own copy and is not changed again, so
  // they stay valid through the spawn. The list must end with a null pointer.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With standard input at /dev/null, a program that asks a question reads end of file instead of
  // hanging the test run.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Encodes with padding, three bytes to four characters. The casts to unsigned char stop bytes
// above 127 from being sign-extended over their neighbours. A lone "A" (65) becomes 65 << 16,
// whose top two six-bit groups are both 16, giving "QQ==".
std::string base64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // around for inputs shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == s.size()) {
    const unsigned v = (unsigned char)s[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// The words by which the front end reads a failed check as "no update published".
bool reads_as_unavailable(const std::string& text) {
  // The text is lowered first, so the words in the list must be lower case to match. A match
  // anywhere in the text is enough, which is why errors about a refused package have to avoid all
  // of these words.
  const std::string lower = util::ascii_lower(text);
  for (const char* w :
       {"pubkey", "endpoint", "replace_with", "release json", "valid release", "404", "403", "access denied",
        "failed to fetch", "network", "could not fetch", "not available on the current platform"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

// A loopback HTTP/1.0 server answering fixed bodies by path; everything else is 404.
class LoopbackServer {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back for
  // url(). The socket is listening before the thread starts, so a client that connects early waits
  // in the backlog instead of being refused. The thread starts last because serve() uses the
  // finished socket.
  LoopbackServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // On Linux the shutdown wakes a thread blocked in accept, which then fails and ends serve().
    // The join must finish before the members go away, since the thread uses the map and the
    // mutex.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  // Can be called while the server is running. Setting a path again replaces its body for later
  // requests.
  void set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Handles one connection at a time until accept fails. Each connection gets one answer and is
  // then closed.
  void serve() {
    while (true) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // A request can arrive in several pieces, so reading goes on until the blank line that ends
      // the headers, or until the peer closes or an error occurs.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // The path is what stands between the first two spaces. For "GET /pkg HTTP/1.0" they are at
      // 3 and 8, so four characters are taken from position 4. A request without a space gives an
      // empty path, which is looked up like any other.
      const std::size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
      const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string status = "200 OK", body;
      {
        // The body is copied under the lock and sent after it is released, so a slow client does
        // not hold up set().
        std::lock_guard lock(mu_);
        auto it = bodies_.find(path);
        if (it == bodies_.end())
          status = "404 Not Found", body = "not found";
        else
          body = it->second;
      }
      std::string resp = "HTTP/1.0 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      // send may accept only part of the response, so the loop continues from what was taken.
      // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
      // would kill the test program.
      for (std::size_t done = 0; done < resp.size();) {
        const ssize_t n = send(c, resp.data() + done, resp.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
};

// Two key pairs and a package signed with the first, in both signature forms.
class Signed : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share these keys, signatures and package. Tests
  // must leave them unchanged and put their own files elsewhere, as the install test does with its
  // subfolder.
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "varnholme-upd-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = new fs::path(tmpl);
    const fs::path& d = *dir_;
    // The -W option creates secret keys without a password, which lets both key generation and
    // signing run unattended.
    for (const char* k : {"a", "b"})
      ASSERT_TRUE(
          run_quiet({"minisign", "-G", "-W", "-p", (d / k).string() + ".pub", "-s", (d / k).string() + ".sec"}));
    std::string package = "#!/bin/sh\necho new version\n";
    // Since 7 and 256 share no factor, every 256 steps produce each byte value once. The package
    // therefore holds zero bytes and bytes above 127, and code that treats it as C text would fail
    // the tests.
    for (int i = 0; i < 4096; ++i) package += static_cast<char>(i * 7 % 256);
    write_text(d / "package", package);
    // All five signatures cover the same package bytes. They differ only in key, signature form
    // and trusted comment, so a refusal can be traced to one of these.
    struct Signature {
      const char* key;
      const char* out;
      std::vector<std::string> extra;
    } signatures[] = {
        {"a.sec", "package.sig", {"-t", "timestamp:1765000000\tfile:package\tversion:0.2.0"}},
        {"a.sec", "package.legacy.sig", {"-l", "-t", "version:0.2.0"}},
        {"b.sec", "package.b.sig", {"-t", "version:0.2.0"}},
        {"a.sec", "package.old.sig", {"-t", "version:0.1.5"}},  // a genuine older release
        {"a.sec", "package.nover.sig", {}},                     // minisign's own comment
    };
    for (const auto& sig : signatures) {
      std::vector<std::string> args = {
          "minisign", "-S", "-s", (d / sig.key).string(), "-m", (d / "package").string(), "-x", (d / sig.out).string()};
      args.insert(args.end(), sig.extra.begin(), sig.extra.end());
      ASSERT_TRUE(run_quiet(args));
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string file(const char* name) { return read_text(*dir_ / name); }
  // The build setting's form: the key file's text, base64-encoded.
  static std::string pubkey(const char* name) { return base64(file(name)); }
  // A pointer, so the folder name is created and freed by the suite's set-up and tear-down rather
  // than at program start and exit.
  static fs::path* dir_;
};
fs::path* Signed::dir_ = nullptr;

}  // namespace

// Each refused case departs from a good one in a single respect, so a check that is skipped shows
// up under its own name.
TEST_F(Signed, SignaturesVerifyOnlyOverTheExactBytesWithTheRightKey) {
  auto key_a = parse_minisign_key(pubkey("a.pub"));
  auto key_b = parse_minisign_key(pubkey("b.pub"));
  ASSERT_TRUE(key_a) << key_a.error();
  ASSERT_TRUE(key_b);
  // 152 characters are 38 groups of four, which stand for 112 to 114 bytes: the comment line and
  // the key line of the file.
  EXPECT_EQ(pubkey("a.pub").size(), 152u);
  const std::string package = file("package");
  std::string changed = package;
  changed[100] ^= 1;
  // The searched text is 18 characters long with its newline, so the "x" lands at the start of the
  // comment. The package and its own signature stay intact, and only the second signature, which
  // covers the comment, can expose the change.
  std::string comment_swapped = file("package.sig");
  // The signed comment line, not the "untrusted comment:" line above it.
  comment_swapped.insert(comment_swapped.find("\ntrusted comment: ") + 18, "x");

  struct Case {
    const char* name;
    std::string data, signature;
    const MinisignKey* key;
    bool ok;
  };
  const Case cases[] = {
      {"prehashed", package, file("package.sig"), &*key_a, true},
      {"legacy", package, file("package.legacy.sig"), &*key_a, true},
      {"signature base64-encoded", package, base64(file("package.sig")), &*key_a, true},
      {"one byte changed", changed, file("package.sig"), &*key_a, false},
      {"one byte changed, legacy", changed, file("package.legacy.sig"), &*key_a, false},
      {"one byte missing", package.substr(1), file("package.sig"), &*key_a, false},
      {"signed with another key", package, file("package.b.sig"), &*key_a, false},
      {"verified with another key", package, file("package.sig"), &*key_b, false},
      {"trusted comment changed", package, comment_swapped, &*key_a, false},
      {"not a signature", package, "hello", &*key_a, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_minisign(c.data, c.signature, *c.key);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
  }
}

// The key is accepted as the base64-encoded file, as the plain file text, or as the bare key line.
// All must lead to the same key.
TEST_F(Signed, PublicKeyForms) {
  const std::string text = file("a.pub");
  // Skips the comment line and takes the 56 characters after it, without the newline. They encode
  // 42 bytes: a 2-byte algorithm mark, an 8-byte key id and the 32-byte key.
  const std::string line = text.substr(text.find('\n') + 1, 56);
  auto from_b64 = parse_minisign_key(base64(text));
  auto from_text = parse_minisign_key(text);
  auto from_line = parse_minisign_key(line);
  ASSERT_TRUE(from_b64 && from_text && from_line);
  EXPECT_EQ(from_b64->key, from_text->key);
  EXPECT_EQ(from_line->key_id, from_text->key_id);
  EXPECT_FALSE(parse_minisign_key(""));
  // Valid base64, but it carries only two bytes, far short of the 42 a key needs.
  EXPECT_FALSE(parse_minisign_key("RWQ="));
}

// An empty result means that one side is not a semantic version. Numeric pre-release parts compare
// as numbers, so rc.2 is below rc.10. Words rank above numbers, and build metadata does not count.
// Two-part versions, leading zeros and an empty pre-release part are refused.
TEST(UpdaterVersions, StrictlyNewerBySemanticVersion) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> cmp;
  };
  const Case cases[] = {
      {"0.1.10", "0.1.9", 1},         {"0.1.9", "0.1.9", 0},
      {"v0.2.0", "0.1.9", 1},         {"0.1.8", "0.1.9", -1},
      {"1.0.0-rc.1", "1.0.0", -1},    {"1.0.0-rc.2", "1.0.0-rc.10", -1},
      {"1.0.0-alpha", "1.0.0-1", 1},  {"1.0.0+build.5", "1.0.0", 0},
      {"1.0", "1.0.0", std::nullopt}, {"01.0.0", "1.0.0", std::nullopt},
      {"", "1.0.0", std::nullopt},    {"1.0.0-", "1.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto r = compare_versions(c.a, c.b);
    // Only the sign of the result matters, so it is reduced to -1, 0 or 1 before the comparison.
    if (r) *r = *r < 0 ? -1 : (*r > 0 ? 1 : 0);
    EXPECT_EQ(r, c.cmp);
  }
}

TEST(UpdaterManifest, OffersOnlyANewerPackageForThisPlatform) {
  const json entry = {{"url", "https://updates.example/pkg"}, {"signature", "c2ln"}};
  auto manifest = [&](const char* version, const char* platform) {
    return util::dump(
        json{{"version", version}, {"notes", "Yenilikler"}, {"mandatory", true}, {"platforms", {{platform, entry}}}});
  };
  // The result has two layers. The outer one fails when the manifest cannot be used; the inner one
  // is empty when it was read but offers nothing newer.
  auto newer = parse_manifest(manifest("0.2.0", "linux-x86_64"), "0.1.9");
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->version, "0.2.0");
  EXPECT_EQ((*newer)->url, "https://updates.example/pkg");
  // The manifest's notes come out as "body", and fields the updater does not interpret, such as
  // "mandatory", survive under "rawJson".
  const json answer = update_json(**newer);
  EXPECT_EQ(answer["body"], "Yenilikler");
  EXPECT_EQ(answer["rawJson"]["mandatory"], true);
  EXPECT_EQ(answer["currentVersion"], "0.1.9");

  // Being up to date is a success without an offer, not an error.
  for (const char* same_or_older : {"0.1.9", "0.1.8", "0.0.1"}) {
    auto r = parse_manifest(manifest(same_or_older, "linux-x86_64"), "0.1.9");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << same_or_older;
  }
  // A newer version without a package for this platform is an error, and its wording is one that
  // reads_as_unavailable recognises.
  auto other_platform = parse_manifest(manifest("0.2.0", "darwin-aarch64"), "0.1.9");
  ASSERT_FALSE(other_platform);
  EXPECT_NE(other_platform.error().find("not available on the current platform"), std::string::npos);

  // Covers empty input, cut-off JSON, a list at the top level, a version that is not a string, and
  // a platform entry without url and signature.
  for (const char* bad :
       {"", "{", "[]", R"({"version":7})", R"({"version":"0.2.0","platforms":{"linux-x86_64":{}}})"}) {
    auto r = parse_manifest(bad, "0.1.9");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(reads_as_unavailable(r.error())) << r.error();
  }
}

// Takes each manifest through the two steps in order: check_for_update reads the offer, then
// download_verified fetches the package and decides whether it may be used.
TEST_F(Signed, CheckDownloadAndVerifyOverLoopback) {
  LoopbackServer server;
  const std::string package = file("package");
  std::string changed = package;
  // Flips one bit, so the length stays the same and only the signature can tell the two packages
  // apart.
  changed[2000] ^= 0x20;
  server.set("/pkg", package);
  server.set("/pkg-changed", changed);
  auto manifest = [&](const char* version, const std::string& path, const std::string& sig) {
    return util::dump(
        json{{"version", version}, {"platforms", {{"linux-x86_64", {{"url", server.url(path)}, {"signature", sig}}}}}});
  };
  server.set("/latest.json", manifest("0.2.0", "/pkg", base64(file("package.sig"))));
  // Offers 0.1.0 to a running 0.1.9, so the check ends without an offer and the signature plays no
  // part.
  server.set("/older.json", manifest("0.1.0", "/pkg", base64(file("package.sig"))));
  server.set("/changed.json", manifest("0.2.0", "/pkg-changed", base64(file("package.sig"))));
  server.set("/other-key.json", manifest("0.2.0", "/pkg", base64(file("package.b.sig"))));

  const UpdaterConfig config{server.url("/latest.json"), pubkey("a.pub"), "0.1.9"};
  auto found = check_for_update(config);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  auto bytes = download_verified(**found, config);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, package);

  auto older = check_for_update({server.url("/older.json"), pubkey("a.pub"), "0.1.9"});
  ASSERT_TRUE(older);
  EXPECT_FALSE(*older);

  // Tampered bytes and a foreign key are errors, not "nothing published".
  for (const char* path : {"/changed.json", "/other-key.json"}) {
    SCOPED_TRACE(path);
    const UpdaterConfig c{server.url(path), pubkey("a.pub"), "0.1.9"};
    auto offer = check_for_update(c);
    // The check still succeeds here, because the signature is not judged until the package has
    // been downloaded.
    ASSERT_TRUE(offer && *offer);
    auto r = download_verified(**offer, c);
    ASSERT_FALSE(r);
    EXPECT_FALSE(reads_as_unavailable(r.error())) << r.error();
  }
  // The unsigned manifest cannot relabel an older signed package, nor one whose signature names no version.
  struct Relabel {
    const char* sig;
    const char* version;
    const char* error;
  } relabels[] = {
      {"package.old.sig", "0.2.0", "update refused: the signature is for version 0.1.5, the manifest offers 0.2.0"},
      {"package.nover.sig", "0.2.0", "update refused: the signature's trusted comment names no version"},
  };
  for (const auto& r : relabels) {
    SCOPED_TRACE(r.sig);
    // The same path is overwritten on every round, so each check fetches the manifest just set.
    server.set("/relabel.json", manifest(r.version, "/pkg", base64(file(r.sig))));
    const UpdaterConfig c{server.url("/relabel.json"), pubkey("a.pub"), "0.1.9"};
    auto offer = check_for_update(c);
    ASSERT_TRUE(offer && *offer);
    auto got = download_verified(**offer, c);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), r.error);
  }
  // A signed version that matches the manifest but is not newer than the running one.
  auto same = download_verified(**found, {config.endpoint, pubkey("a.pub"), "0.2.0"});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "update refused: the signed version 0.2.0 is not newer than 0.2.0");

  // With another configured key the right package is refused as well.
  auto wrong_key = download_verified(**found, {config.endpoint, pubkey("b.pub"), "0.1.9"});
  EXPECT_FALSE(wrong_key);
}

TEST_F(Signed, UnconfiguredOrUnreachableUpdateServerReadsAsUnavailable) {
  // No body is ever set, so this server answers 404 to every path.
  LoopbackServer server;
  const std::string key = pubkey("a.pub");
  const UpdaterConfig cases[] = {
      {"", key, "0.1.9"},                                // no endpoint built in
      {server.url("/latest.json"), "", "0.1.9"},         // no key built in
      {server.url("/missing.json"), key, "0.1.9"},       // nothing published yet
      {"http://127.0.0.1:9/latest.json", key, "0.1.9"},  // nobody listening
      {"file:///etc/hostname", key, "0.1.9"},            // not http
  };
  // Each failure has a different cause, yet every error text must contain one of the words that
  // mean no update is published.
  for (const UpdaterConfig& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto r = check_for_update(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(reads_as_unavailable(r.error())) << r.error();
  }
}

// Installing must replace the content, make the file executable and leave nothing else behind.
TEST_F(Signed, InstallSwapsTheFileWhole) {
  const fs::path target = *dir_ / "installed" / "varnholme";
  fs::create_directories(target.parent_path());
  // A file created this way has no execute permission, so the 0755 found below must come from
  // install_update.
  write_text(target, "old");
  const std::string package = file("package");
  auto r = install_update(package, target);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(target), package);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // One entry in the folder means that no temporary file was left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

  // The target's folder must already exist. The install reports the system error, number 2 on
  // Linux, and does not create the folder.
  auto missing = install_update(package, *dir_ / "no-such-dir" / "varnholme");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory (os error 2)"), std::string::npos);
  EXPECT_FALSE(fs::exists(*dir_ / "no-such-dir"));
}

// Fields are separated by tabs, and a version ends at a space. A field must begin with "version:",
// so "myversion:" does not count. Two version fields give no result, since neither can be
// preferred. A leading "v" is kept.
TEST(UpdaterSignedVersion, ReadsOneVersionField) {
  struct Case {
    std::string_view comment;
    std::optional<std::string> version;
  } cases[] = {
      {"version:0.2.0", "0.2.0"},
      {"timestamp:1765000000\tfile:varnholme\tversion:v1.0.0-rc.1", "v1.0.0-rc.1"},
      {"version:0.2.0 hashed", "0.2.0"},
      {"timestamp:1765000000\tfile:varnholme\thashed", std::nullopt},
      {"", std::nullopt},
      {"version:", std::nullopt},
      {"version:0.2.0\tversion:0.1.0", std::nullopt},
      {"myversion:0.2.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signed_version(c.comment), c.version) << c.comment;
}

TEST(UpdaterManifest, DeepNestingIsRefusedAndTheOfferCarriesNoTree) {
  // Beyond the depth whose copy overflowed the stack.
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += R"({"n":)";
  // Every opened object is closed again, so the JSON is well formed and depth is the only reason
  // to refuse it.
  deep += "0" + std::string(100'000, '}');
  const std::string manifest = R"({"version":"0.2.0","extra":)" + deep +
                               R"(,"platforms":{"linux-x86_64":{"url":"https://u.example/p","signature":"c2ln"}}})";
  auto r = parse_manifest(manifest, "0.1.9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the release JSON cannot be read: JSON nested deeper than 128 levels");
  EXPECT_TRUE(reads_as_unavailable(r.error()));

  const std::string fine = R"({"version":"0.2.0","mandatory":true,"extra":{"a":[1,2]},)"
                           R"("platforms":{"linux-x86_64":{"url":"https://u.example/p","signature":"c2ln"}}})";
  auto offer = parse_manifest(fine, "0.1.9");
  ASSERT_TRUE(offer && *offer);
  const Update copy = **offer;
  // The raw document must survive copying the offer. Both sides are parsed JSON, so spacing in the
  // text does not affect the result.
  EXPECT_EQ(update_json(copy)["rawJson"], json::parse(fine));
}
