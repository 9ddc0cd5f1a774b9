#include "core/apply/trash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gunixmounts.h>
#include <glib.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/apply/beneath.hpp"
#include "core/apply/step_hook.hpp"
#include "util/text.hpp"

namespace core::apply {
namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";
// The last line of every info file this app writes: the writer's process id, the boot it ran in and its
// process-id namespace, "# varnholme pid 412 boot <boot id> pidns <dev>:<inode>". An info file whose item
// never arrived (the process ended between the two steps) is known as ours and removed later.
constexpr std::string_view kOwnMark = "# varnholme pid ";
// An info file whose writer cannot be seen (another boot, which on a shared home may be another
// machine; another process-id namespace, a container or sandbox sharing the home; an older mark without
// them; a process id in use again) goes only at this age: no trash takes a week between its two steps.
constexpr std::time_t kUnsureAge = 7 * 24 * 60 * 60;
// Names "name", "name.2" ... up to this counter; past it a random suffix, so that a thousand items of
// one name never run out of names and never cost a thousand tries each.
constexpr int kCountedNames = 100;

struct TrashDir {
  Fd files, info;
  std::string top;  // the top folder for a mount's own Trash, where Path= is relative; empty for home
};

using Found = std::expected<TrashDir, std::string>;

std::string why(int err) { return util::io_error_text(err); }

// A folder below `dir` made if missing with mode 0700, never through a link.
Sys<Fd> private_dir(int dir, const char* name) {
  if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  return open_dir(dir, name);
}

// Calls a getpwuid_r-style lookup with a buffer that grows until the entry fits.
template <typename Entry, typename Lookup>
bool look_up(Entry& entry, std::vector<char>& buf, Lookup lookup) {
  buf.resize(4096);
  for (;;) {
    Entry* found = nullptr;
    const int err = lookup(&entry, buf.data(), buf.size(), &found);
    if (err == 0) return found != nullptr;
    if (err != ERANGE || buf.size() >= (1u << 24)) return false;
    buf.resize(buf.size() * 2);
  }
}

// An account whose primary group is gid belongs to it without being listed among its members. The
// account database is walked under one lock: its enumeration state is shared by the whole process.
bool no_other_account_in(gid_t gid, uid_t uid) {
  static std::mutex walk;
  const std::lock_guard lock(walk);
  ::setpwent();
  bool alone = true;
  passwd pw{};
  std::vector<char> buf(4096);
  for (;;) {
    passwd* found = nullptr;
    const int err = ::getpwent_r(&pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) break;
    if (pw.pw_gid == gid && pw.pw_uid != uid) {
      alone = false;
      break;
    }
  }
  ::endpwent();
  return alone;
}

// The group list may hold several entries with one gid (NIS and hand-edited lists do): a member of any
// of them belongs to the gid. getgrgid answers the first entry alone, so every entry is walked, under
// one lock: the enumeration state is shared by the whole process.
bool no_other_member_in(gid_t gid, std::string_view user) {
  static std::mutex walk;
  const std::lock_guard lock(walk);
  ::setgrent();
  bool alone = true;
  group gr{};
  std::vector<char> buf(4096);
  for (;;) {
    group* found = nullptr;
    const int err = ::getgrent_r(&gr, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) break;
    if (gr.gr_gid != gid) continue;
    for (char** member = gr.gr_mem; alone && member && *member; ++member) alone = user == *member;
    if (!alone) break;
  }
  ::endgrent();
  return alone;
}

// The user's private group: the account's primary group, bearing the account's name, no entry of its
// gid listing a member but the user, and no other account's primary group. A user whose tools run
// under umask 002 makes folders writable by that group, and nobody else is in it.
bool user_private_group(gid_t gid) {
  passwd pw{};
  std::vector<char> pw_buf;
  const uid_t uid = ::getuid();
  if (!look_up(pw, pw_buf,
               [uid](passwd* e, char* b, std::size_t n, passwd** r) { return ::getpwuid_r(uid, e, b, n, r); }))
    return false;
  if (pw.pw_gid != gid || pw.pw_name == nullptr) return false;
  group gr{};
  std::vector<char> gr_buf;
  if (!look_up(gr, gr_buf,
               [gid](group* e, char* b, std::size_t n, group** r) { return ::getgrgid_r(gid, e, b, n, r); }))
    return false;
  const std::string_view user = pw.pw_name;
  if (gr.gr_name == nullptr || user != gr.gr_name) return false;
  return no_other_member_in(gid, user) && no_other_account_in(gid, uid);
}

// Owned by us, a real folder, and nobody else may write into it: another user who can add, swap or
// remove entries there could take or plant what goes to the Trash. In the home Trash a folder writable
// by the user's private group is still the user's alone.
bool ours(int fd, bool at_home = false) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & S_IWOTH) != 0)
    return false;
  return (st.st_mode & S_IWGRP) == 0 || (at_home && user_private_group(st.st_gid));
}

Found files_and_info(Fd trash, std::string top) {
  const bool at_home = top.empty();
  auto files = private_dir(trash.get(), "files");
  if (!files) return std::unexpected(why(files.error()));
  if (!ours(files->get(), at_home)) return std::unexpected("the Trash's files folder is not the user's own");
  auto info = private_dir(trash.get(), "info");
  if (!info) return std::unexpected(why(info.error()));
  if (!ours(info->get(), at_home)) return std::unexpected("the Trash's info folder is not the user's own");
  return TrashDir{std::move(*files), std::move(*info), std::move(top)};
}

bool on_device(int fd, dev_t dev) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == dev;
}

std::optional<Found> home_trash(dev_t dev) {
  const std::string dir = std::string(g_get_user_data_dir()) + "/Trash";
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return std::nullopt;
  // The home Trash may itself be reached through a link the user made; it is the user's own choice.
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd trash(fd);
  if (!on_device(trash.get(), dev)) return std::nullopt;
  return files_and_info(std::move(trash), {});
}

// The highest folder of `path` on the device `dev`: the mount's top folder.
std::string top_folder(const std::string& path, dev_t dev) {
  std::string top = path;
  for (;;) {
    const auto slash = top.find_last_of('/');
    if (slash == std::string::npos || top == "/") return top;
    const std::string up = slash == 0 ? "/" : top.substr(0, slash);
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) return top;
    top = up;
  }
}

bool system_internal(const std::string& path) {
  GUnixMountEntry* mount = g_unix_mount_for(path.c_str(), nullptr);
  if (!mount) return false;
  const bool internal = g_unix_mount_is_system_internal(mount);
  g_unix_mount_free(mount);
  return internal;
}

Found mount_trash(const std::string& path, dev_t dev) {
  const std::string top = top_folder(path, dev);
  if (system_internal(top)) return std::unexpected("the Trash is not available on a system mount");
  auto top_fd = open_root(top);
  if (!top_fd) return std::unexpected(why(top_fd.error()));
  if (!on_device(top_fd->get(), dev)) return std::unexpected("the mount changed");
  const std::string uid = std::to_string(::getuid());
  // An administrator's .Trash counts only when it is a sticky folder, not a link.
  if (auto shared = open_dir(top_fd->get(), ".Trash")) {
    struct stat st {};
    if (::fstat(shared->get(), &st) == 0 && (st.st_mode & S_ISVTX) != 0) {
      if (auto mine = private_dir(shared->get(), uid.c_str()); mine && ours(mine->get()))
        if (auto found = files_and_info(std::move(*mine), top)) return found;
    }
  }
  const std::string own = ".Trash-" + uid;
  auto mine = private_dir(top_fd->get(), own.c_str());
  if (!mine) return std::unexpected(fmt::format("cannot use {}/{}: {}", top == "/" ? "" : top, own, why(mine.error())));
  if (!ours(mine->get()))
    return std::unexpected(fmt::format("{}/{} is not the user's own private folder", top == "/" ? "" : top, own));
  return files_and_info(std::move(*mine), top);
}

Found trash_for(const std::string& path, dev_t dev) {
  if (auto home = home_trash(dev)) return std::move(*home);
  return mount_trash(path, dev);
}

// The info file's Path=: RFC 2396 escaping of every byte but the unreserved ones and '/'.
std::string escape_path(std::string_view path) { return util::percent_encode_path(path); }

std::optional<std::string> unescape_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int value = 0;
    for (int k = 1; k <= 2; ++k) {
      const char h = text[i + k];
      const int d = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                           : -1;
      if (d < 0) return std::nullopt;
      value = value * 16 + d;
    }
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Path= as the Trash keeps it: absolute in the home Trash, relative to the top folder otherwise.
std::string recorded_path(const TrashDir& trash, const std::string& path) {
  if (trash.top.empty()) return path;
  if (trash.top == "/") return path.substr(1);
  return path.substr(trash.top.size() + 1);
}

// Where a process id is valid: the boot and the process-id namespace. Read anew each time, never kept:
// a forked child may live in another namespace than the process it was copied from.
struct PidScope {
  std::string boot;   // empty when unknown
  std::string pidns;  // "<dev>:<inode>"; empty when unknown
  bool known() const { return !boot.empty() && !pidns.empty(); }
  bool operator==(const PidScope&) const = default;
};

// A word of the mark: printable ASCII, no space.
bool mark_word(std::string_view w) {
  if (w.empty() || w.size() > 64) return false;
  for (const char c : w)
    if (c <= ' ' || c > '~') return false;
  return true;
}

PidScope current_scope() {
  PidScope scope;
  const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0) {
      std::string_view id(buf, static_cast<std::size_t>(n));
      while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.remove_suffix(1);
      if (mark_word(id)) scope.boot = std::string(id);
    }
  }
  struct stat ns {};
  if (::stat("/proc/self/ns/pid", &ns) == 0)
    scope.pidns =
        fmt::format("{}:{}", static_cast<unsigned long long>(ns.st_dev), static_cast<unsigned long long>(ns.st_ino));
  return scope;
}

std::string own_mark() {
  const PidScope scope = current_scope();
  std::string mark = fmt::format("{}{}", kOwnMark, ::getpid());
  if (scope.known()) mark += fmt::format(" boot {} pidns {}", scope.boot, scope.pidns);
  return mark;
}

std::string info_text(const std::string& recorded) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return fmt::format("[Trash Info]\nPath={}\nDeletionDate={:04}-{:02}-{:02}T{:02}:{:02}:{:02}\n{}\n",
                     escape_path(recorded), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, own_mark());
}

// "name", "name.2", "name.3"... up to kCountedNames, then "name.<16 random hex digits>"; shortened so
// that the info file's name still fits.
std::string candidate(std::string_view name, int n) {
  std::string suffix;
  if (n > kCountedNames) {
    std::uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
      r = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(n) ^
          static_cast<std::uint64_t>(std::time(nullptr));
    suffix = fmt::format(".{:016x}", r);
  } else if (n > 1) {
    suffix = "." + std::to_string(n);
  }
  const std::size_t room = NAME_MAX - kInfoSuffix.size() - suffix.size();
  std::string base(name.substr(0, room));
  // Never cut a UTF-8 sequence in two.
  while (!base.empty() && base.size() < name.size() && (static_cast<unsigned char>(name[base.size()]) & 0xC0) == 0x80)
    base.pop_back();
  return base + suffix;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// An info file's text and status. Only a regular file is read: the open never waits (a FIFO or a
// device named *.trashinfo would block a plain open for ever) and never follows a link.
std::optional<std::pair<std::string, struct stat>> read_info(int info_dir, const char* file) {
  const int fd = ::openat(info_dir, file, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return std::pair{std::move(text), st};
}

// The info file's Path= value, decoded; none when it has no readable one.
std::optional<std::string> info_path(int info_dir, const char* file) {
  auto info = read_info(info_dir, file);
  if (!info) return std::nullopt;
  std::istringstream lines(info->first);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("Path=")) return unescape_path(std::string_view(line).substr(5));
  return std::nullopt;
}

struct Writer {
  pid_t pid = 0;
  PidScope scope;  // unknown for a mark written before it carried one
};

// The writer named by our own mark; none for an info file another program wrote.
std::optional<Writer> writer_of(const std::string& text) {
  const auto at = text.rfind(std::string("\n") + std::string(kOwnMark));
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(at + 1 + kOwnMark.size());
  if (const auto eol = rest.find('\n'); eol != std::string_view::npos) {
    if (eol + 1 != rest.size()) return std::nullopt;  // the mark is the last line
    rest = rest.substr(0, eol);
  }
  Writer w;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), w.pid);
  if (ec != std::errc() || w.pid <= 0 || end == rest.data()) return std::nullopt;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  if (rest.empty()) return w;
  constexpr std::string_view boot = " boot ", pidns = " pidns ";
  if (!rest.starts_with(boot)) return std::nullopt;
  rest.remove_prefix(boot.size());
  const auto gap = rest.find(pidns);
  if (gap == std::string_view::npos) return std::nullopt;
  const std::string_view b = rest.substr(0, gap), ns = rest.substr(gap + pidns.size());
  if (!mark_word(b) || !mark_word(ns)) return std::nullopt;
  w.scope = {std::string(b), std::string(ns)};
  return w;
}

// An info file is left over when we wrote it, its item is not in files/, and its writer is surely gone:
// a process of this boot and this process-id namespace that no longer runs. Any other writer may still
// be between its two steps, and its info file goes only when kUnsureAge old.
bool stray(const TrashDir& trash, const char* file, const PidScope& here) {
  const std::string_view name = file;
  if (!name.ends_with(kInfoSuffix) || name.size() == kInfoSuffix.size()) return false;
  const std::string item(name.substr(0, name.size() - kInfoSuffix.size()));
  struct stat ist {};
  if (::fstatat(trash.files.get(), item.c_str(), &ist, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  auto info = read_info(trash.info.get(), file);
  if (!info) return false;
  const auto writer = writer_of(info->first);
  if (!writer) return false;
  const bool seen_from_here = here.known() && writer->scope == here;
  const bool writer_gone = seen_from_here && writer->pid != ::getpid() && ::kill(writer->pid, 0) != 0 && errno == ESRCH;
  const bool old = std::time(nullptr) - info->second.st_mtime > kUnsureAge;
  return writer_gone || old;
}

void remove_strays(const TrashDir& trash) {
  const int fd = ::openat(trash.info.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  const PidScope here = current_scope();
  std::vector<std::string> gone;
  while (const dirent* e = ::readdir(dir))
    if (stray(trash, e->d_name, here)) gone.emplace_back(e->d_name);
  ::closedir(dir);
  for (const auto& name : gone) ::unlinkat(trash.info.get(), name.c_str(), 0);
}

// Each Trash is swept once per process, at its first use: a sweep reads every info file.
void sweep_once(const TrashDir& trash) {
  static std::mutex m;
  static std::set<std::pair<dev_t, ino_t>> swept;
  struct stat st {};
  if (::fstat(trash.info.get(), &st) != 0) return;
  {
    std::lock_guard l(m);
    if (!swept.insert({st.st_dev, st.st_ino}).second) return;
  }
  remove_strays(trash);
}

// The Trash that serves `path`, found from its parent folder's file system.
std::optional<TrashDir> trash_serving(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(slash == 0 ? "/" : path.substr(0, slash).c_str(), &st) != 0) return std::nullopt;
  auto trash = trash_for(path, st.st_dev);
  if (!trash) return std::nullopt;
  return std::move(*trash);
}

}  // namespace

Status trash_entry(int parent_fd, std::string_view name, const std::string& path) {
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(parent_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(Error::not_found(fmt::format("path missing: {}", path)));
  auto refused = [&](const std::string& why) { return fail(Error::other(fmt::format("trash {}: {}", path, why))); };

  auto trash = trash_for(path, st.st_dev);
  if (!trash) return refused(trash.error());
  sweep_once(*trash);
  const std::string info = info_text(recorded_path(*trash, path));
  // Random names practically never collide; the bound only keeps a broken file system from looping.
  for (int n = 1; n <= kCountedNames + 1000; ++n) {
    const std::string slot = candidate(name, n);
    const std::string info_name = slot + std::string(kInfoSuffix);
    // The info file first, exclusively: it claims the name, and an info file left by a crash right
    // after it names an item that never arrived, which readers of the Trash pass over.
    const int fd =
        ::openat(trash->info.get(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return refused(why(errno));
    }
    const bool written = write_all(fd, info) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
      const int err = errno;
      ::unlinkat(trash->info.get(), info_name.c_str(), 0);
      return refused(why(err ? err : EIO));
    }
    step_reached("info-written");
    if (::renameat2(parent_fd, entry.c_str(), trash->files.get(), slot.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    // Only our own info file goes; the item stays where it was.
    ::unlinkat(trash->info.get(), info_name.c_str(), 0);
    if (err == EEXIST) continue;
    if (err == ENOENT) return fail(Error::not_found(fmt::format("path missing: {}", path)));
    return refused(why(err));
  }
  return refused("no free name in the Trash");
}

Status trash_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(Error::invalid_argument("path contains NUL"));
  const std::string p(path);
  const auto slash = p.find_last_of('/');
  if (p.empty() || p.front() != '/' || slash + 1 == p.size())
    return fail(Error::invalid_argument(fmt::format("path must be absolute: {}", p)));
  const std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  const int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::not_found(fmt::format("path missing: {}", p)));
  Fd dir(fd);
  return trash_entry(dir.get(), std::string_view(p).substr(slash + 1), p);
}

void remove_stray_info(const std::string& path) {
  if (auto trash = trash_serving(path)) remove_strays(*trash);
}

bool trash_holds(const std::string& path) {
  auto trash = trash_serving(path);
  if (!trash) return false;
  const std::string wanted = recorded_path(*trash, path);
  const int fd = ::openat(trash->info.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  bool found = false;
  while (!found) {
    const dirent* e = ::readdir(dir);
    if (!e) break;
    const std::string_view file = e->d_name;
    if (!file.ends_with(kInfoSuffix)) continue;
    if (info_path(trash->info.get(), e->d_name) != wanted) continue;
    const std::string item(file.substr(0, file.size() - kInfoSuffix.size()));
    struct stat ist {};
    found = ::fstatat(trash->files.get(), item.c_str(), &ist, AT_SYMLINK_NOFOLLOW) == 0;
  }
  ::closedir(dir);
  return found;
}

}  // namespace core::apply
