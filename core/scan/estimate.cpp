#include "core/scan/estimate.hpp"

#include <sys/stat.h>

#include <limits>
#include <string>
#include <vector>

#include "core/scan/skips.hpp"

namespace core::estimate {

namespace {

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct Pending {
  std::string path;
  skips::DirChain chain;
  bool is_root = false;
};

}  // namespace

bool path_under_root(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::string r = skips::canonical_or_same(root.native());
  const std::string p = skips::canonical_or_same(path.native());
  return skips::canonical_under(p, r);
}

std::optional<std::uint64_t> estimate_tree_bytes(const ScanOptions& options, const CancelFlag& cancel,
                                                 const std::optional<PauseFlag>& pause,
                                                 const std::function<void(std::uint64_t)>& on_progress) {
  const skips::WalkRules rules{&options.skip_names, options.include_hidden,
                               skips::canonical_or_same(options.root.native())};
  std::uint64_t total = 0;
  std::uint64_t since_report = 0;
  auto report = [&] {
    if (on_progress) on_progress(total);
  };
  auto wait = [&] {
    if (pause) pause->wait_if_paused(cancel);
  };

  std::vector<Pending> stack;
  stack.push_back({options.root.native(), {}, true});
  while (!stack.empty()) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    wait();
    if (cancel.is_cancelled()) return std::nullopt;

    if (dir.is_root) {
      // The root starts the chain; a root on a pseudo filesystem is not walked.
      struct stat st {};
      if (::stat(dir.path.c_str(), &st) != 0 || skips::is_pseudo_filesystem(dir.path)) continue;
      dir.chain = skips::DirChain().child(st.st_dev, st.st_ino);
    }
    const auto handle = skips::open_dir(dir.path, dir.is_root);
    if (!handle) continue;
    const int fd = skips::dir_fd(handle);
    int read_err = 0;
    while (auto name = skips::next_name(handle, read_err)) {
      wait();
      if (cancel.is_cancelled()) return std::nullopt;
      const skips::Entry e = skips::classify_entry(fd, dir.path, *name, rules, dir.chain);
      switch (e.kind) {
        case skips::EntryKind::Dir:
          if (e.descend) stack.push_back({e.walk_path, dir.chain.child(e.dev, e.ino)});
          break;
        case skips::EntryKind::File:
          total = add_sat(total, static_cast<std::uint64_t>(e.size));
          since_report = add_sat(since_report, static_cast<std::uint64_t>(e.size));
          break;
        case skips::EntryKind::LinkSkipped:
        case skips::EntryKind::Other:
          break;
        default:
          continue;  // passed over before its metadata was judged
      }
      if (since_report >= report_every_bytes) {
        report();
        since_report = 0;
      }
    }
  }
  report();
  return total;
}

}  // namespace core::estimate
