#pragma once
// What a walk passes over: skipped and hidden names, Linux pseudo filesystems, folder cycles, and the
// classification of one listed entry. The size estimate and the scanner both go through
// classify_entry, so they count the same tree the same way.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::scan {

// System folders and files that are never indexed, in their fixed order.
const std::vector<std::string>& default_skip_names();

// The name equals an entry of the list, ASCII letters compared without case (whatever the locale).
bool should_skip(std::string_view name, const std::vector<std::string>& skip_names);

// Not empty, starts with '.', and is neither "." nor "..".
bool is_hidden_name(std::string_view name);

// statfs magic numbers of filesystems that are never descended into (proc, sysfs, cgroup, ...).
// devtmpfs shares tmpfs's number and is told apart by is_pseudo_filesystem.
bool is_pseudo_fs_type(std::int64_t f_type);
// True when the directory at path lies on a pseudo filesystem (devtmpfs included).
bool is_pseudo_filesystem(const std::string& path);

// The directories from the walk's root down to one directory, as (device, inode) pairs. A walk never
// enters a directory that is already on its own chain, which ends link loops while still following
// links to siblings and cousins.
class DirChain {
 public:
  DirChain() = default;
  DirChain child(dev_t dev, ino_t ino) const;
  bool contains(dev_t dev, ino_t ino) const;
  // Device of the last directory on the chain; 0 for an empty chain.
  dev_t dev() const { return last_ ? last_->dev : 0; }

 private:
  struct Link {
    dev_t dev;
    ino_t ino;
    std::shared_ptr<const Link> up;
  };
  std::shared_ptr<const Link> last_;
};

// The settings both walks judge entries by.
struct WalkRules {
  const std::vector<std::string>* skip_names = nullptr;
  bool include_hidden = true;
};

enum class EntryKind {
  Ignored,      // "." / "..", or a skipped name: not counted at all
  BadName,      // not valid UTF-8
  Hidden,       // hidden while hidden entries are excluded
  StatError,    // its own metadata could not be read
  Dir,          // a directory
  File,         // a regular file
  LinkSkipped,  // a symbolic link: never entered, adds no bytes
  Other,        // socket, pipe, device: not counted
};

struct Entry {
  EntryKind kind = EntryKind::Ignored;
  int error = 0;                      // StatError: errno
  std::string path;                   // full path, set for StatError and Dir
  std::int64_t size = 0;              // File: its length
  std::optional<std::int64_t> mtime;  // the entry's own, whole seconds; none before the epoch
  bool descend = false;               // Dir: false on a pseudo filesystem or for a directory already on the chain
  // Identity of a Dir, and of a File with several names (hard links; nlink > 1), which the totals
  // count once. A File with one name leaves them 0, so the common case costs nothing more.
  nlink_t nlink = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

// "dir/name", without doubling the separator after "/".
std::string join_path(const std::string& dir, std::string_view name);

// Judges one listed entry of the directory open as dirfd at dir_path, whose chain ends with that
// directory.
Entry classify_entry(int dirfd, const std::string& dir_path, std::string_view name, const WalkRules& rules,
                     const DirChain& chain);

// Canonical form of a path (links, "." and ".." resolved); the path unchanged when that fails.
std::string canonical_or_same(const std::string& path);

// Path p lies inside root or is root, compared component by component; both already canonical.
bool canonical_under(std::string_view p, std::string_view root);

// Closes a listing opened by open_dir.
struct DirCloser {
  void operator()(void* dir) const;
};
using DirHandle = std::unique_ptr<void, DirCloser>;
// Opens a directory for listing. follow_last: the last component may be a link (the walk's root only).
// Returns nullptr with errno set on failure.
DirHandle open_dir(const std::string& path, bool follow_last);
int dir_fd(const DirHandle& dir);
// The next entry's name, or none at the end; a read error sets err (and ends the listing).
std::optional<std::string_view> next_name(const DirHandle& dir, int& err);

}  // namespace core::scan
