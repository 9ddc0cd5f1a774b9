#include "core/hash/in_step.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <utility>

#include "core/hash/sha256.hpp"

namespace core::hash {

namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

// The class's files that opened, each one identity.
struct Opened {
  std::size_t file;  // index into the class
  int fd;
};

struct Descriptors {
  std::vector<Opened> open;
  ~Descriptors() {
    for (const auto& o : open) ::close(o.fd);
  }
};

// Up to `len` bytes at `offset`; fewer only at the end of the file. -1 on a read error.
std::int64_t read_block(int fd, unsigned char* into, std::size_t len, std::int64_t offset) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, into + got, len - got, offset + static_cast<std::int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(got);
}

// A thread's read buffers, in transparent huge pages where the system allows them: the copy out of the
// page cache is most of a large file's read, and it runs about a quarter faster into huge pages (fewer
// TLB misses).
class Buffers {
 public:
  unsigned char* get(std::size_t size) {
    if (size > size_) {
      constexpr std::size_t huge = 2 * 1024 * 1024;
      const std::size_t rounded = (size + huge - 1) / huge * huge;
      std::unique_ptr<unsigned char, Free> fresh(static_cast<unsigned char*>(std::aligned_alloc(huge, rounded)));
      if (!fresh) throw std::bad_alloc();
      ::madvise(fresh.get(), rounded, MADV_HUGEPAGE);  // advice only: small pages if refused
      data_ = std::move(fresh);
      size_ = rounded;
    }
    return data_.get();
  }

 private:
  struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char, Free> data_;
  std::size_t size_ = 0;
};

// One content shared so far by the files in `files` (slots of the opened list), with the digest state
// of the bytes read up to here.
struct Part {
  std::vector<std::size_t> files;
  Ctx ctx;
};

class InStep {
 public:
  InStep(const std::vector<Opened>& open, std::size_t block, std::vector<ClassDigest>& out)
      : open_(open), block_(block), out_(out), len_(open.size()) {
    data_ = buffers_.get(open.size() * block);
  }

  // Reads the opened files from the start to their end. `alone`: each file is its own part and keeps
  // its digest whatever the others hold; otherwise a file whose block matches no other is dropped.
  void run(bool alone, const std::atomic<bool>& stop) {
    std::vector<Part> parts;
    auto add_part = [&](std::vector<std::size_t> files) {
      Ctx ctx(EVP_MD_CTX_new());
      const EVP_MD* md = sha256_md();
      if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return;
      parts.push_back({std::move(files), std::move(ctx)});
    };
    if (alone) {
      for (std::size_t s = 0; s < open_.size(); ++s) add_part({s});
    } else {
      std::vector<std::size_t> all(open_.size());
      for (std::size_t s = 0; s < all.size(); ++s) all[s] = s;
      add_part(std::move(all));
    }
    for (std::int64_t offset = 0; !parts.empty(); offset += static_cast<std::int64_t>(block_)) {
      if (stop.load(std::memory_order_relaxed)) return;
      for (const auto& p : parts)
        for (std::size_t s : p.files) read(s, offset);
      std::vector<Part> next;
      for (auto& p : parts) split(std::move(p), alone, next);
      parts = std::move(next);
    }
  }

 private:
  unsigned char* buffer(std::size_t slot) { return data_ + slot * block_; }

  void read(std::size_t slot, std::int64_t offset) {
    len_[slot] = read_block(open_[slot].fd, buffer(slot), block_, offset);
    if (len_[slot] > 0) out_[open_[slot].file].bytes_read += static_cast<std::uint64_t>(len_[slot]);
  }

  bool same_block(std::size_t a, std::size_t b) {
    return len_[a] == len_[b] && std::memcmp(buffer(a), buffer(b), static_cast<std::size_t>(len_[a])) == 0;
  }

  // Splits the part by this block's content; each new part of two files or more (or of one, `alone`)
  // takes the block into its digest and goes on in `next`, or ends here at the end of its files.
  void split(Part part, bool alone, std::vector<Part>& next) {
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t s : part.files) {
      if (len_[s] < 0) continue;  // unreadable: no digest
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return same_block(g.front(), s); });
      if (g == groups.end()) {
        groups.push_back({s});
      } else {
        g->push_back(s);
      }
    }
    std::erase_if(groups, [&](const auto& g) { return !alone && g.size() < 2; });
    // The copies are taken before the shared state moves on.
    std::vector<Ctx> ctxs;
    for (std::size_t i = 1; i < groups.size(); ++i) {
      Ctx copy(EVP_MD_CTX_new());
      if (!copy || EVP_MD_CTX_copy_ex(copy.get(), part.ctx.get()) != 1) copy.reset();
      ctxs.push_back(std::move(copy));
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
      Part p{std::move(groups[i]), i == 0 ? std::move(part.ctx) : std::move(ctxs[i - 1])};
      if (!p.ctx) continue;
      const std::size_t first = p.files.front();
      const auto len = static_cast<std::size_t>(len_[first]);
      if (len > 0 && EVP_DigestUpdate(p.ctx.get(), buffer(first), len) != 1) continue;
      if (len == block_) {
        next.push_back(std::move(p));
        continue;
      }
      std::array<unsigned char, 32> digest{};
      unsigned int digest_len = 0;
      if (EVP_DigestFinal_ex(p.ctx.get(), digest.data(), &digest_len) != 1 || digest_len != digest.size()) continue;
      for (std::size_t s : p.files) out_[open_[s].file].sha256 = digest;
    }
  }

  const std::vector<Opened>& open_;
  std::size_t block_;
  std::vector<ClassDigest>& out_;
  std::vector<std::int64_t> len_;  // this block's length per slot, -1 after a read error
  unsigned char* data_;
  static thread_local Buffers buffers_;
};

thread_local Buffers InStep::buffers_;

// Digests shared by one identity only are dropped: such a file cannot be part of a group.
void drop_unshared(std::vector<ClassDigest>& out) {
  std::map<std::array<unsigned char, 32>, int> count;
  for (const auto& d : out)
    if (d.sha256) ++count[*d.sha256];
  for (auto& d : out)
    if (d.sha256 && count[*d.sha256] < 2) d.sha256.reset();
}

// Opens the file when it is still the file its sample found; `i` names it in the class.
std::optional<Opened> open_as_sampled(const ClassFile& file, std::size_t i) {
  struct stat st {};
  const int fd = open_regular_at(AT_FDCWD, file.path.c_str(), st);
  if (fd < 0) return std::nullopt;
  const OnDisk now{true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size)};
  if (now != file.sampled) {
    ::close(fd);
    return std::nullopt;
  }
  if (now.size > 2 * sample_block) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return Opened{i, fd};
}

using Identity = std::pair<std::uint64_t, std::uint64_t>;  // (device, inode)

Identity identity(const ClassFile& f) { return {f.sampled.device, f.sampled.inode}; }

std::size_t identities(const std::vector<ClassFile>& files) {
  std::vector<Identity> ids;
  for (const auto& f : files) ids.push_back(identity(f));
  std::sort(ids.begin(), ids.end());
  return static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
}

}  // namespace

std::size_t block_for(std::size_t files) {
  constexpr std::size_t budget = 2 * block_size, least = 64 * 1024;
  return std::clamp(budget / std::max<std::size_t>(files, 1) / 4096 * 4096, least, block_size);
}

std::optional<ClassDigest> digest_alone(const ClassFile& file, const std::atomic<bool>& stop) {
  Descriptors one;
  if (auto o = open_as_sampled(file, 0)) one.open.push_back(*o);
  if (one.open.empty()) return std::nullopt;
  std::vector<ClassDigest> out(1);
  InStep(one.open, block_size, out).run(true, stop);
  return out.front();
}

std::vector<ClassDigest> digest_class(const std::vector<ClassFile>& files, const std::atomic<bool>& stop) {
  std::vector<ClassDigest> out(files.size());
  std::set<Identity> read;  // a class may hold thousands of names (empty files, for one)
  if (identities(files) > in_step_limit) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (read.contains(identity(files[i]))) continue;
      auto digest = digest_alone(files[i], stop);
      if (!digest) continue;
      read.insert(identity(files[i]));
      out[i] = std::move(*digest);
    }
    drop_unshared(out);
    return out;
  }
  Descriptors all;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (read.contains(identity(files[i]))) continue;
    if (auto o = open_as_sampled(files[i], i)) {
      all.open.push_back(*o);
      read.insert(identity(files[i]));
    }
  }
  if (all.open.size() < 2) return out;  // nothing left to pair with
  InStep(all.open, block_for(all.open.size()), out).run(false, stop);
  return out;
}

}  // namespace core::hash
