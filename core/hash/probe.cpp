#include "core/hash/probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <tuple>

namespace core::hash {

OnDisk look_on_disk(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size)};
}

std::vector<char> worth_reading(const std::vector<SizeBucket>& buckets, const std::vector<OnDisk>& seen) {
  std::vector<char> read(seen.size(), 0);
  std::vector<std::size_t> order;  // the bucket's regular files, by (size, device, inode)
  std::size_t begin = 0;
  for (const auto& b : buckets) {
    const std::size_t end = std::min(seen.size(), begin + b.node_ids.size());
    order.clear();
    for (std::size_t k = begin; k < end; ++k)
      if (seen[k].regular) order.push_back(k);
    auto key = [&](std::size_t k) { return std::tie(seen[k].size, seen[k].device, seen[k].inode); };
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return key(x) < key(y); });
    for (std::size_t i = 0; i < order.size();) {
      // One size on disk: read its files if two identities share it.
      std::size_t j = i + 1, identities = 1;
      for (; j < order.size() && seen[order[j]].size == seen[order[i]].size; ++j)
        if (key(order[j]) != key(order[j - 1])) ++identities;
      if (identities >= 2)
        for (std::size_t m = i; m < j; ++m) read[order[m]] = 1;
      i = j;
    }
    begin = end;
  }
  return read;
}

}  // namespace core::hash
