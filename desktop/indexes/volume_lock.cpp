#include "desktop/indexes/volume_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "util/private_file.hpp"
#include "util/text.hpp"

namespace desktop {

struct VolumeLock::Slot {
  std::filesystem::path lock_file;
  std::timed_mutex held;
  // The holder's descriptor of the lock file, the flock on it; -1 while nobody holds the slot or when
  // the file could not be had. Only the thread holding `held` touches it.
  int fd = -1;
  std::vector<std::function<void()>> handed_over;  // guarded by slots_mutex()
};

namespace {

// Guards the map and every slot's hand-over list. Handing over and letting go both decide under it,
// so work is never handed to a holder that has already gone.
std::mutex& slots_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::shared_ptr<VolumeLock::Slot> slot_for(const std::filesystem::path& index_path) {
  static auto* slots = new std::map<std::filesystem::path, std::shared_ptr<VolumeLock::Slot>>();
  std::lock_guard g(slots_mutex());
  const auto key = index_path.lexically_normal();
  auto& slot = (*slots)[key];
  if (!slot) {
    slot = std::make_shared<VolumeLock::Slot>();
    slot->lock_file = VolumeLock::lock_file_path(key);
  }
  return slot;
}

// A descriptor of the lock file, never through a link; -1 when there is none to be had (a disk that
// takes no writes, something else standing there), said on standard error: the process's own mutex
// then guards the index alone, and on such a disk no other process writes an index either.
int open_lock_file(const std::filesystem::path& path) {
  const auto open = [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600); };
  int fd = open();
  if (fd < 0 && errno == ENOENT && util::make_private_dir(path.parent_path())) fd = open();
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
    errno = EINVAL;
  }
  if (fd < 0)
    fmt::print(stderr, "varnholme: volume lock {}: {}; other processes are not kept out\n", path.string(),
               util::io_error_text(errno));
  return fd;
}

enum class FileLock { Taken, Busy };

// Takes the flock for the holder of the slot's mutex. `wait`: block until another process lets go.
FileLock take_file_lock(VolumeLock::Slot& slot, bool wait) {
  slot.fd = open_lock_file(slot.lock_file);
  if (slot.fd < 0) return FileLock::Taken;
  for (;;) {
    if (::flock(slot.fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return FileLock::Taken;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      ::close(slot.fd);
      slot.fd = -1;
      return FileLock::Busy;
    }
    // A file system without flock: the mutex alone, as where no lock file can be had.
    fmt::print(stderr, "varnholme: volume lock {}: {}; other processes are not kept out\n", slot.lock_file.string(),
               util::io_error_text(errno));
    return FileLock::Taken;
  }
}

// Lets go of the flock (closing the only descriptor of its open file does).
void drop_file_lock(VolumeLock::Slot& slot) {
  if (slot.fd >= 0) ::close(slot.fd);
  slot.fd = -1;
}

// How often a job waiting for another process's job looks again: the kernel has no flock wait that a
// cancel can end.
constexpr auto kFileLockPoll = std::chrono::milliseconds(50);

}  // namespace

std::filesystem::path VolumeLock::lock_file_path(const std::filesystem::path& index_path) {
  std::filesystem::path p = index_path;
  p += ".lock";
  return p;
}

std::optional<VolumeLock> VolumeLock::acquire(const std::filesystem::path& index_path, const core::CancelFlag& cancel) {
  auto slot = slot_for(index_path);
  // Wait in slices so a cancel is seen while another job still holds the volume.
  while (!slot->held.try_lock_for(std::chrono::milliseconds(core::PauseFlag::wait_slice_ms))) {
    if (cancel.is_cancelled()) return std::nullopt;
  }
  // First this process's jobs, then the other processes': the mutex is held while the file is awaited.
  while (take_file_lock(*slot, false) == FileLock::Busy) {
    if (cancel.is_cancelled()) {
      slot->held.unlock();
      return std::nullopt;
    }
    std::this_thread::sleep_for(kFileLockPoll);
  }
  return VolumeLock(std::move(slot));
}

std::optional<VolumeLock> VolumeLock::try_acquire(const std::filesystem::path& index_path) {
  auto slot = slot_for(index_path);
  if (!slot->held.try_lock()) return std::nullopt;
  if (take_file_lock(*slot, false) == FileLock::Busy) {
    slot->held.unlock();
    return std::nullopt;
  }
  return VolumeLock(std::move(slot));
}

std::optional<VolumeLock> VolumeLock::try_acquire_or_hand_over(const std::filesystem::path& index_path,
                                                               std::function<void()> work) {
  auto slot = slot_for(index_path);
  {
    std::lock_guard g(slots_mutex());
    if (!slot->held.try_lock()) {
      slot->handed_over.push_back(std::move(work));
      return std::nullopt;
    }
  }
  take_file_lock(*slot, true);
  return VolumeLock(std::move(slot));
}

void VolumeLock::release() {
  if (!slot_) return;
  for (;;) {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard g(slots_mutex());
      if (slot_->handed_over.empty()) {
        drop_file_lock(*slot_);
        slot_->held.unlock();
        slot_.reset();
        return;
      }
      work.swap(slot_->handed_over);
    }
    for (auto& w : work) {
      try {
        w();
      } catch (const std::exception& e) {
        fmt::print(stderr, "varnholme: work handed over with the volume failed: {}\n", e.what());
      } catch (...) {
        fmt::print(stderr, "varnholme: work handed over with the volume failed\n");
      }
    }
  }
}

}  // namespace desktop
