/*
 * Compares version numbers, reads a release manifest for one platform, fetches a package over HTTP
 * and swaps it into place on disk. check_for_update joins http_get and parse_manifest and yields
 * an Update; download_verified turns that Update into bytes once signature and versions agree.
 * install_update checks nothing about the bytes it gets, so pass it what download_verified
 * returned. The calls share no state: what they need travels in Update and UpdaterConfig. Failures
 * come back as text, while an empty optional from a check means that nothing newer is offered.
 */
#include "desktop/shell/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <vector>

#include "desktop/shell/minisign.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"

namespace desktop::shell {

namespace {

struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// "0" passes but "01" does not. The end pointer must reach the end of the text, so "1x" fails, and
// a number too large for the type fails through `ec`.
bool parse_number(std::string_view s, unsigned long long& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "v1.2.3-rc.1+b5" loses the "v" and "+b5", then splits at the dash into the core 1.2.3 and the
// identifiers "rc" and "1".
std::optional<Version> parse_version(std::string_view s) {
  s = util::trim_ws(s);
  if (s.starts_with('v') || s.starts_with('V')) s.remove_prefix(1);
  // Cut before the dash is sought, or the dash in "1.2.3+a-b" would start a pre-release.
  s = s.substr(0, s.find('+'));
  Version v;
  const std::size_t dash = s.find('-');
  std::string_view core = s.substr(0, dash);
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    parts[i] = core.substr(0, dot);
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  if (!parse_number(parts[0], v.major) || !parse_number(parts[1], v.minor) || !parse_number(parts[2], v.patch))
    return std::nullopt;
  if (dash != std::string_view::npos) {
    std::string_view pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    while (true) {
      const std::size_t dot = pre.find('.');
      std::string_view id = pre.substr(0, dot);
      // Catches "a..b" and also a trailing dot, which leaves an empty rest for one more round.
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  return v;
}

// An empty list means a full release, which ranks above its pre-releases: 1.0.0 is newer than
// 1.0.0-rc.1. When the shared identifiers are equal, the longer list wins, so "rc" comes before
// "rc.1".
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]), bn = all_digits(b[i]);
    if (an && bn) {
      // Length first, then text, so digit runs too long for an integer type need no conversion:
      // "9" comes before "10" because it is shorter.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters: "1" comes before "alpha".
      return an ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A missing key and a value of another type both give an empty string, so callers need to test
// only for that.
std::string text_field(const util::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  if (va->major != vb->major) return va->major < vb->major ? -1 : 1;
  if (va->minor != vb->minor) return va->minor < vb->minor ? -1 : 1;
  if (va->patch != vb->patch) return va->patch < vb->patch ? -1 : 1;
  return compare_pre(va->pre, vb->pre);
}

std::expected<std::optional<Update>, std::string> parse_manifest(std::string_view body,
                                                                 std::string_view current_version) {
  auto parsed = util::parse_untrusted_json(body);
  if (!parsed) return std::unexpected("the release JSON cannot be read: " + parsed.error());
  const util::json& j = *parsed;
  if (!j.is_object()) return std::unexpected("the release JSON is not a JSON object");
  Update u;
  u.version = text_field(j, "version");
  u.current_version = std::string(current_version);
  auto newer = compare_versions(u.version, current_version);
  if (!newer) return std::unexpected("the release JSON has no valid release version");
  // Decided before the platform lookup: a manifest that lacks this platform is an error only when
  // it offers something newer.
  if (*newer <= 0) return std::optional<Update>{};
  u.notes = text_field(j, "notes");
  u.date = text_field(j, "pub_date");
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object() || !platforms->contains(std::string(update_platform)))
    return std::unexpected(std::string("the update is not available on the current platform (") +
                           std::string(update_platform) + ")");
  // operator[] on a const object needs an existing key; the contains() test above provides for
  // that.
  const util::json& entry = (*platforms)[std::string(update_platform)];
  if (!entry.is_object()) return std::unexpected("the release JSON has no valid release entry for this platform");
  u.url = text_field(entry, "url");
  u.signature = text_field(entry, "signature");
  if (u.url.empty() || u.signature.empty())
    return std::unexpected("the release JSON has no valid release url or signature for this platform");
  u.raw_json = std::string(body);
  return std::optional<Update>(std::move(u));
}

util::json update_json(const Update& u) {
  util::json j;
  j["version"] = u.version;
  j["currentVersion"] = u.current_version;
  j["body"] = u.notes;
  // An empty date stands for a missing one, and the page gets null for it.
  j["date"] = u.date.empty() ? util::json(nullptr) : util::json(u.date);
  auto raw = util::parse_untrusted_json(u.raw_json);
  j["rawJson"] = raw ? std::move(*raw) : util::json(nullptr);
  return j;
}

// A status such as 404 is not a failure here: it comes back in the answer, and the callers test
// for 200 to 299 themselves.
std::expected<HttpAnswer, std::string> http_get(const std::string& url, std::size_t max_bytes) {
  util::HttpOptions options;
  options.max_body_bytes = max_bytes;
  auto client = util::HttpClient::create(options);
  if (!client) return std::unexpected("network error: " + client.error().message);
  auto response = client->send(util::HttpRequest::get(url));
  if (!response) return std::unexpected("network error: could not fetch " + url + ": " + response.error().message);
  HttpAnswer answer;
  answer.status = response->status();
  auto body = response->read_all();
  if (!body) return std::unexpected("network error: could not fetch " + url + ": " + body.error().message);
  answer.body = std::move(*body);
  return answer;
}

std::expected<std::optional<Update>, std::string> check_for_update(const UpdaterConfig& config) {
  if (config.endpoint.empty()) return std::unexpected("no update endpoint is configured");
  // Trimmed first, so a key made of blanks counts as unconfigured and no request is sent.
  if (util::trim_ws(config.pubkey).empty()) return std::unexpected("no updater pubkey is configured");
  auto got = http_get(config.endpoint, max_manifest_bytes);
  if (!got) return std::unexpected(got.error());
  if (got->status < 200 || got->status > 299)
    return std::unexpected("could not fetch a valid release JSON from the endpoint: HTTP " +
                           std::to_string(got->status));
  return parse_manifest(got->body, config.current_version);
}

// "timestamp:1 version:0.2.0" gives "0.2.0". Adjacent separators yield an empty field, which
// matches no prefix and is passed over.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view prefix = "version:";
  std::optional<std::string> found;
  while (!trusted_comment.empty()) {
    const std::size_t end = trusted_comment.find_first_of(" \t");
    const std::string_view field = trusted_comment.substr(0, end);
    if (field.starts_with(prefix)) {
      // A second version field refuses the whole comment even if it repeats the first, and so does
      // a bare "version:".
      if (found || field.size() == prefix.size()) return std::nullopt;
      found = std::string(field.substr(prefix.size()));
    }
    if (end == std::string_view::npos) break;
    trusted_comment.remove_prefix(end + 1);
  }
  return found;
}

std::expected<std::string, std::string> download_verified(const Update& update, const UpdaterConfig& config) {
  // Parsed before the download, so an unusable key costs no transfer.
  auto key = parse_minisign_key(config.pubkey);
  if (!key) return std::unexpected("invalid updater pubkey: " + key.error());
  auto got = http_get(update.url, max_package_bytes);
  if (!got) return std::unexpected("download failed: " + got.error());
  if (got->status < 200 || got->status > 299)
    return std::unexpected("download failed: HTTP " + std::to_string(got->status));
  auto comment = verify_minisign(got->body, update.signature, *key);
  if (!comment) return std::unexpected("update refused: " + comment.error());
  const auto version = signed_version(*comment);
  if (!version) return std::unexpected("update refused: the signature's trusted comment names no version");
  // An optional without a value also differs from 0, so a version that cannot be parsed is refused
  // here too. Comparing as versions lets "v0.2.0" match "0.2.0".
  if (compare_versions(*version, update.version) != 0)
    return std::unexpected("update refused: the signature is for version " + *version + ", the manifest offers " +
                           update.version);
  // Measured against the configured version, not the copy in `update`, so the answer does not
  // depend on what the Update carries.
  auto newer = compare_versions(*version, config.current_version);
  if (!newer || *newer <= 0)
    return std::unexpected("update refused: the signed version " + *version + " is not newer than " +
                           config.current_version);
  return std::move(got->body);
}

std::expected<void, std::string> install_update(const std::string& bytes, const std::filesystem::path& target) {
  // The temporary file sits beside the target because rename() cannot cross file systems.
  std::string tmpl = target.string() + ".update-XXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return std::unexpected("install failed: " + util::io_error_text(errno));
  const std::string tmp(name.data());
  // The error number arrives by value because close() and unlink() may overwrite errno before the
  // text is made.
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected("install failed: " + util::io_error_text(e));
  };
  std::size_t done = 0;
  // write() may take fewer bytes than asked, so each round goes on from `done`; an interrupted
  // call is simply repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file readable and writable by its owner only, hence the mode change. The
  // sync must precede the rename, or a power loss could leave the target's name on data that never
  // reached the disk.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) return fail(errno);
  // `fail` is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("install failed: " + util::io_error_text(e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("install failed: " + util::io_error_text(e));
  }
  return {};
}

}  // namespace desktop::shell
