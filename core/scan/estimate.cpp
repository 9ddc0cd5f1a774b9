/*
 * Adds up the file sizes of a tree with several threads. Directories wait on a shared stack; each
 * walker takes one, lists it without the lock, pushes the subfolders it finds and adds file sizes
 * to one total. Totals due for reporting go into a queue that the calling thread empties in run,
 * so walkers never call on_progress. The walk ends when the stack is empty and no walker is
 * listing, or when one sees the cancel flag.
 */
#include "core/scan/estimate.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/scan/walk_rules.hpp"

namespace core::scan {

namespace {

// Adds without wrapping: the room left above a is compared with b before the sum is made, so 3
// added to the maximum less 1 gives the maximum.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct Pending {
  std::string path;
  DirChain chain;
  bool is_root = false;
};

}  // namespace

bool path_under_root(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::string r = canonical_or_same(root.native());
  const std::string p = canonical_or_same(path.native());
  return canonical_under(p, r);
}

namespace {

// Walkers list directories in parallel; every file size is added under the mutex, so the totals the
// reports carry are the ones a one-thread walk would see when it crosses each 8 MiB step. Reports are
// queued and delivered on the calling thread.
class ParallelEstimate {
 public:
  // The root is pushed before any walker starts; with an empty stack and busy_ at 0 the first
  // walker would end the walk at once. cancel and pause are kept by reference and must outlive
  // this object.
  ParallelEstimate(const ScanOptions& options, const CancelFlag& cancel, const std::optional<PauseFlag>& pause)
      : rules_{&options.skip_names, options.include_hidden}, cancel_(cancel), pause_(pause) {
    stack_.push_back({options.root.native(), {}, true});
  }

  std::optional<std::uint64_t> run(std::size_t workers, const std::function<void(std::uint64_t)>& on_progress) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        threads.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    // work() then runs to the end here, and the loop below finds stopped_ set and delivers what
    // was queued.
    if (threads.empty()) work();  // no thread to be had: walk here, report afterwards
    std::unique_lock lock(mutex_);
    for (;;) {
      report_cv_.wait(lock, [&] { return !due_.empty() || stopped_; });
      while (!due_.empty()) {
        const std::uint64_t at = due_.front();
        due_.pop_front();
        // After a cancel the queue is still emptied, but nothing more is reported.
        if (cancelled_) continue;
        lock.unlock();
        if (on_progress) on_progress(at);
        lock.lock();
      }
      // No report is lost on a completed walk: stopped_ is set only once nobody is listing, and
      // due_ was found empty under this same lock.
      if (stopped_) break;
    }
    lock.unlock();
    for (auto& t : threads) t.join();
    if (cancelled_) return std::nullopt;
    // The walkers have been joined, so total_ is read without the lock.
    if (on_progress) on_progress(total_);
    return total_;
  }

 private:
  void stop(bool cancelled) {
    cancelled_ = cancelled_ || cancelled;
    stopped_ = true;
    work_cv_.notify_all();
    report_cv_.notify_all();
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // An empty stack alone does not end the walk: while busy_ is above 0, a walker may still
      // push subfolders.
      work_cv_.wait(lock, [&] { return stopped_ || !stack_.empty() || busy_ == 0; });
      if (stopped_) return;
      if (stack_.empty()) {  // nothing queued and nobody listing: the walk is complete
        stop(false);
        return;
      }
      Pending dir = std::move(stack_.back());
      stack_.pop_back();
      ++busy_;
      lock.unlock();
      const bool go_on = list(dir);
      lock.lock();
      --busy_;
      // Walkers in the middle of a listing are not interrupted by stop; they leave when they see
      // the cancel flag or finish their directory.
      if (!go_on) {
        stop(true);
        return;
      }
      // The drop of busy_ to 0 may be what the others wait for, so all of them are woken.
      work_cv_.notify_all();
    }
  }

  void wait() {
    if (pause_) pause_->wait_if_paused(cancel_);
  }

  // Lists one directory; false when the walk was cancelled.
  bool list(Pending& dir) {
    wait();
    if (cancel_.is_cancelled()) return false;
    if (dir.is_root) {
      // The root starts the chain; a root on a pseudo filesystem is not walked.
      struct stat st {};
      // A root that cannot be examined counts as an empty directory, not as a cancel, so the
      // estimate is then 0.
      if (::stat(dir.path.c_str(), &st) != 0 || is_pseudo_filesystem(dir.path)) return true;
      dir.chain = DirChain().child(st.st_dev, st.st_ino);
    }
    const auto handle = open_dir(dir.path, dir.is_root);
    if (!handle) return true;
    const int fd = dir_fd(handle);
    int read_err = 0;
    while (auto name = next_name(handle, read_err)) {
      wait();
      if (cancel_.is_cancelled()) return false;
      const Entry e = classify_entry(fd, dir.path, *name, rules_, dir.chain);
      switch (e.kind) {
        case EntryKind::Dir:
          if (e.descend) {
            std::lock_guard lock(mutex_);
            // The child's chain includes the child itself, so a folder that reappears below it is
            // recognised.
            stack_.push_back({e.path, dir.chain.child(e.dev, e.ino)});
            work_cv_.notify_one();
          }
          break;
        case EntryKind::File: {
          std::lock_guard lock(mutex_);
          // A file with several names counts once, as in the scan's totals.
          if (e.nlink > 1 && !shared_files_.emplace(e.dev, e.ino).second) break;
          total_ = add_sat(total_, static_cast<std::uint64_t>(e.size));
          since_report_ = add_sat(since_report_, static_cast<std::uint64_t>(e.size));
          if (since_report_ >= report_every_bytes) {
            // The excess over a step is not carried over: two 5 MiB files report at 10 MiB, and
            // the next report comes at 18 MiB or later. One 20 MiB file gives one report.
            due_.push_back(total_);
            since_report_ = 0;
            report_cv_.notify_one();
          }
          break;
        }
        default:
          break;
      }
    }
    return true;
  }

  const WalkRules rules_;
  const CancelFlag& cancel_;
  const std::optional<PauseFlag>& pause_;

  // Guards every field below it while walkers run, including the set of files with several names.
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable report_cv_;
  std::vector<Pending> stack_;
  // Directories taken off the stack whose listing has not ended.
  std::size_t busy_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t since_report_ = 0;
  std::deque<std::uint64_t> due_;
  std::set<std::pair<dev_t, ino_t>> shared_files_;
  bool stopped_ = false;
  bool cancelled_ = false;
};

}  // namespace

std::optional<std::uint64_t> estimate_tree_bytes(const ScanOptions& options, const CancelFlag& cancel,
                                                 const std::optional<PauseFlag>& pause,
                                                 const std::function<void(std::uint64_t)>& on_progress) {
  ParallelEstimate walk(options, cancel, pause);
  return walk.run(options.effective_worker_count(), on_progress);
}

}  // namespace core::scan
