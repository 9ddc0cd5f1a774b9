#include "core/apply/trash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gunixmounts.h>
#include <glib.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <expected>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "core/apply/beneath.hpp"
#include "util/text.hpp"

namespace core::apply {
namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";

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

Found files_and_info(Fd trash, std::string top) {
  auto files = private_dir(trash.get(), "files");
  if (!files) return std::unexpected(why(files.error()));
  auto info = private_dir(trash.get(), "info");
  if (!info) return std::unexpected(why(info.error()));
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

// Owned by us, a real folder, and nobody else may write into it.
bool ours(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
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
        return files_and_info(std::move(*mine), top);
    }
  }
  const std::string own = ".Trash-" + uid;
  auto mine = private_dir(top_fd->get(), own.c_str());
  if (!mine) return std::unexpected(fmt::format("cannot use {}/{}: {}", top == "/" ? "" : top, own, why(mine.error())));
  if (!ours(mine->get()))
    return std::unexpected(fmt::format("{}/{} is not the user's own folder", top == "/" ? "" : top, own));
  return files_and_info(std::move(*mine), top);
}

Found trash_for(const std::string& path, dev_t dev) {
  if (auto home = home_trash(dev)) return std::move(*home);
  return mount_trash(path, dev);
}

// The info file's Path=: RFC 2396 escaping of every byte but the unreserved ones and '/'.
std::string escape_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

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

std::string info_text(const std::string& recorded) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return fmt::format("[Trash Info]\nPath={}\nDeletionDate={:04}-{:02}-{:02}T{:02}:{:02}:{:02}\n", escape_path(recorded),
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// "name", "name.2", "name.3"...; shortened so that the info file's name still fits.
std::string candidate(std::string_view name, int n) {
  const std::string suffix = n == 1 ? "" : "." + std::to_string(n);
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

// The info file's Path= value, decoded; none when it has no readable one.
std::optional<std::string> info_path(int info_dir, const char* file) {
  const int fd = ::openat(info_dir, file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("Path=")) return unescape_path(std::string_view(line).substr(5));
  return std::nullopt;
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
  const std::string info = info_text(recorded_path(*trash, path));
  for (int n = 1; n <= 1000; ++n) {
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

bool trash_holds(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return false;
  struct stat st {};
  if (::stat(slash == 0 ? "/" : path.substr(0, slash).c_str(), &st) != 0) return false;
  auto trash = trash_for(path, st.st_dev);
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
