/*
 * Decides what a directory walk makes of each name it meets. A walker opens a directory with
 * open_dir, draws names from next_name and passes each to classify_entry, which applies the name
 * rules, examines the entry relative to the open directory and says whether a subfolder may be
 * entered. Two things keep a folder from being entered: its identity already on the DirChain of
 * its ancestors, or a pseudo filesystem on another device. The path helpers compare canonical
 * paths as text.
 */
#include "core/scan/walk_rules.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "util/text.hpp"

namespace core::scan {

const std::vector<std::string>& default_skip_names() {
  static const std::vector<std::string> names = {
      ".Spotlight-V100",  ".fseventsd",
      ".TemporaryItems",  "$RECYCLE.BIN",
      ".Trashes",         ".DocumentRevisions-V100",
      ".VolumeIcon.icns", ".com.apple.timemachine.donotpresent",
  };
  return names;
}

bool should_skip(std::string_view name, const std::vector<std::string>& skip_names) {
  for (const auto& s : skip_names)
    if (util::ascii_iequals(name, s)) return true;
  return false;
}

bool is_hidden_name(std::string_view name) { return !name.empty() && name[0] == '.' && name != "." && name != ".."; }

namespace {

// Values of <linux/magic.h>, spelled out where older headers lack them.
constexpr std::int64_t kPseudoMagics[] = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x1cd1,      // devpts
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x6165676C,  // pstore
    0xcafe4a11,  // bpf
    0x62656570,  // configfs
    0x19800202,  // mqueue
    0x958458f6,  // hugetlbfs
    0x65735543,  // fusectl
};
// Kept out of kPseudoMagics because an ordinary tmpfs holds real files and is walked;
// is_pseudo_filesystem looks further when it meets this value.
constexpr std::int64_t kTmpfsMagic = 0x01021994;

// devtmpfs reports tmpfs's magic; the mount table names it.
bool is_devtmpfs(dev_t dev) {
  std::ifstream in("/proc/self/mountinfo");
  // Built in the major:minor form of the third field of a mountinfo line.
  const std::string want = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::string line;
  while (std::getline(in, line)) {
    // "36 35 98:0 /root /mnt rw,noatime master:1 - ext3 /dev/root rw"
    size_t p = line.find(' ');
    if (p == std::string::npos) continue;
    p = line.find(' ', p + 1);
    if (p == std::string::npos) continue;
    const size_t q = line.find(' ', p + 1);
    // In the sample line p is on the space after "35" and q on the one after "98:0", so exactly
    // "98:0" is compared.
    if (q == std::string::npos || line.compare(p + 1, q - p - 1, want) != 0) continue;
    // The number of optional fields before the separator varies, so the type is found from " - "
    // and not by counting fields.
    const size_t sep = line.find(" - ", q);
    if (sep == std::string::npos) continue;
    const size_t t = sep + 3;
    const size_t e = line.find(' ', t);
    if (line.compare(t, e == std::string::npos ? std::string::npos : e - t, "devtmpfs") == 0) return true;
  }
  return false;
}

std::optional<std::int64_t> mtime_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace

bool is_pseudo_fs_type(std::int64_t f_type) {
  // Keeps the low 32 bits only. A magic with its top bit set, such as 0x958458f6, may arrive
  // sign-extended as a negative number and would otherwise match nothing.
  const auto t = static_cast<std::int64_t>(static_cast<std::uint32_t>(f_type));
  for (auto m : kPseudoMagics)
    if (t == m) return true;
  return false;
}

bool is_pseudo_filesystem(const std::string& path) {
  struct statfs sf {};
  // A path that cannot be queried is treated as an ordinary filesystem.
  if (::statfs(path.c_str(), &sf) != 0) return false;
  if (is_pseudo_fs_type(static_cast<std::int64_t>(sf.f_type))) return true;
  if (static_cast<std::int64_t>(static_cast<std::uint32_t>(sf.f_type)) != kTmpfsMagic) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && is_devtmpfs(st.st_dev);
}

// Leaves this chain unchanged and links the new one to it, so sibling folders share their
// ancestors' links, and each link lives as long as some chain needs it.
DirChain DirChain::child(dev_t dev, ino_t ino) const {
  DirChain c;
  c.last_ = std::make_shared<const Link>(Link{dev, ino, last_});
  return c;
}

bool DirChain::contains(dev_t dev, ino_t ino) const {
  for (const Link* l = last_.get(); l; l = l->up.get())
    if (l->dev == dev && l->ino == ino) return true;
  return false;
}

std::string join_path(const std::string& dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p = dir;
  // Avoids a double slash below "/": "/" and "etc" give "/etc".
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

std::string canonical_or_same(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool canonical_under(std::string_view p, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root == "/") return !p.empty() && p[0] == '/';
  if (p.size() < root.size() || p.compare(0, root.size(), root) != 0) return false;
  // The match must end at a component boundary: "/data" covers "/data/x" but not "/database".
  return p.size() == root.size() || p[root.size()] == '/';
}

// Rules that need only the name come before fstatat, so names they rule out cost no system call.
// The path is filled in only for directories and stat errors.
Entry classify_entry(int dirfd, const std::string& dir_path, std::string_view name, const WalkRules& rules,
                     const DirChain& chain) {
  Entry e;
  if (!util::valid_utf8(name)) {
    e.kind = EntryKind::BadName;
    return e;
  }
  if (name == "." || name == "..") return e;
  if (rules.skip_names && should_skip(name, *rules.skip_names)) return e;
  if (!rules.include_hidden && is_hidden_name(name)) {
    e.kind = EntryKind::Hidden;
    return e;
  }
  const std::string cname(name);
  struct stat st {};
  // The link itself is examined, not its target; otherwise a link to a folder would be classified
  // as a folder.
  if (::fstatat(dirfd, cname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    e.kind = EntryKind::StatError;
    e.error = errno;
    e.path = join_path(dir_path, name);
    return e;
  }
  e.mtime = mtime_of(st);

  if (S_ISDIR(st.st_mode)) {
    e.kind = EntryKind::Dir;
    e.path = join_path(dir_path, name);
    // The device also saves work below: the filesystem type is queried only when it differs from
    // chain.dev().
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    // A bind mount can still bring a folder back onto its own chain.
    e.descend = !chain.contains(st.st_dev, st.st_ino) && (st.st_dev == chain.dev() || !is_pseudo_filesystem(e.path));
    return e;
  }
  if (S_ISREG(st.st_mode)) {
    e.kind = EntryKind::File;
    e.size = static_cast<std::int64_t>(st.st_size);
    // Identity is given only for files with several names, where a caller needs it to count the
    // file once; for the rest nlink, dev and ino keep their defaults.
    if (st.st_nlink > 1) {
      e.nlink = st.st_nlink;
      e.dev = st.st_dev;
      e.ino = st.st_ino;
    }
    return e;
  }
  if (!S_ISLNK(st.st_mode)) {
    e.kind = EntryKind::Other;
    return e;
  }

  // A link is never entered: one inside the root points at data the walk counts under its real path,
  // one outside it at data that is not the root's.
  e.kind = EntryKind::LinkSkipped;
  return e;
}

void DirCloser::operator()(void* dir) const {
  if (dir) ::closedir(static_cast<DIR*>(dir));
}

DirHandle open_dir(const std::string& path, bool follow_last) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
  if (!follow_last) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return DirHandle(nullptr);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // fdopendir takes over the descriptor only on success, so it is closed here. errno is saved
    // because close may overwrite it.
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return DirHandle(d);
}

// The descriptor still belongs to the handle: it must not be closed separately, nor used after the
// handle is gone.
int dir_fd(const DirHandle& dir) { return ::dirfd(static_cast<DIR*>(dir.get())); }

std::optional<std::string_view> next_name(const DirHandle& dir, int& err) {
  // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
  // them apart. At the end err becomes 0.
  errno = 0;
  const dirent* ent = ::readdir(static_cast<DIR*>(dir.get()));
  if (!ent) {
    err = errno;
    return std::nullopt;
  }
  // The view points into the directory stream's own storage, so copy the name if it must outlast
  // the next call on this handle.
  return std::string_view(ent->d_name);
}

}  // namespace core::scan
