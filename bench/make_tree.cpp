// Deterministic generator of a tree shaped like a home folder: deep and shallow folders, fan-out from
// one to thousands, Unicode and hidden names, sizes from 0 to gigabytes as sparse files. With
// --many-folders about a third of the entries are folders of a few hundred entries at most.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

constexpr int kMaxDepth = 12;

const char* const kDirStems[] = {"Belgeler", "Fotoğraflar",  "Müzik",  "İndirilenler", "Projeler",
                                 "src",      "node_modules", "build",  "Masaüstü",     "проекты",
                                 "写真",     "café",         ".cache", ".config",      ".git",
                                 "Arşiv",    "2019",         "tatil",  "lib",          "assets"};
const char* const kFileStems[] = {"rapor",  "IMG_",  "şarkı",  "notlar", "main",   "index",     "veri",
                                  "résumé", "Ödev",  "данные", "メモ",   "README", ".DS_Store", ".gitignore",
                                  "video",  "yedek", "çizim",  "log",    "fatura", "kitap"};
const char* const kExts[] = {".txt", ".jpg", ".mp3", ".pdf", ".cpp", ".js",   ".json", ".mkv",
                             ".zip", ".iso", "",     ".md",  ".png", ".docx", ".o",    ".log"};

struct Dir {
  std::string path;
  int depth;
  std::uint64_t capacity;  // children still to create
  bool wide;               // drew a large fan-out: mostly files, like a photo or build folder
};

// Mostly a handful of children, sometimes hundreds or thousands.
std::uint64_t draw_capacity(Rng& r, std::uint64_t cap) {
  const double u = std::max(r.unit(), 1e-9);
  return std::min<std::uint64_t>(cap, 1 + static_cast<std::uint64_t>(3.0 * std::pow(u, -1.15)));
}

// How a tree is drawn: the home-folder shape, or one with about a third of its entries folders
// (source trees, mail stores, caches of many small folders).
struct Shape {
  double dir_share_top, dir_share, dir_share_wide;
  std::uint64_t max_fan_out;
};
constexpr Shape kHome{0.5, 0.2, 0.005, 4000};
constexpr Shape kManyFolders{0.7, 0.7, 0.1, 100};

std::uint64_t draw_size(Rng& r) {
  const double u = r.unit();
  if (u < 0.15) return 0;
  if (u < 0.999) return static_cast<std::uint64_t>(std::exp(r.unit() * std::log(4.0 * 1024 * 1024)));
  return static_cast<std::uint64_t>(
      std::exp(std::log(64.0 * 1024 * 1024) + r.unit() * std::log(128.0)));  // 64 MiB..8 GiB
}

}  // namespace

int main(int argc, char** argv) {
  const bool many_folders = argc == 4 && std::string_view(argv[3]) == "--many-folders";
  if (argc != 3 && !many_folders) {
    std::fprintf(stderr, "usage: make-tree DIR N [--many-folders]\n");
    return 2;
  }
  const Shape& shape = many_folders ? kManyFolders : kHome;
  const std::string root = argv[1];
  std::uint64_t n = 0;
  const std::string_view ns = argv[2];
  if (std::from_chars(ns.data(), ns.data() + ns.size(), n).ec != std::errc()) {
    std::fprintf(stderr, "make-tree: N must be a number\n");
    return 2;
  }
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "make-tree: %s: %s\n", root.c_str(), std::strerror(errno));
    return 1;
  }
  Rng r{0x5eed};
  std::vector<Dir> open;  // directories that still take children
  open.push_back({root, -1, 40, false});
  std::uint64_t made = 0, dirs = 0;
  std::size_t recent = 0;  // index of the folder being filled; keeps siblings together and lets chains grow deep
  while (made < n) {
    if (open.empty()) open.push_back({root, -1, 1000, false});
    // A wide folder is filled in one go; elsewhere the focus wanders now and then.
    if (recent >= open.size() || (!open[recent].wide && r.unit() < 0.25)) recent = r.below(open.size());
    Dir& parent = open[recent];
    const double dir_share = parent.wide        ? shape.dir_share_wide
                             : parent.depth < 2 ? shape.dir_share_top
                                                : shape.dir_share;
    const bool is_dir = parent.depth + 1 < kMaxDepth && r.unit() < dir_share;
    std::string path = parent.path + '/';
    if (is_dir) {
      path += kDirStems[r.below(std::size(kDirStems))];
    } else {
      path += kFileStems[r.below(std::size(kFileStems))];
    }
    path += '-';
    path += std::to_string(made);
    if (!is_dir) path += kExts[r.below(std::size(kExts))];
    const int depth = parent.depth + 1;
    if (--parent.capacity == 0) {
      open[recent] = std::move(open.back());
      open.pop_back();
    }
    if (is_dir) {
      if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "make-tree: %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
      }
      const std::uint64_t capacity = draw_capacity(r, shape.max_fan_out);
      open.push_back({std::move(path), depth, capacity, capacity >= 200});
      recent = open.size() - 1;
      ++dirs;
    } else {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(draw_size(r))) != 0) {
        std::fprintf(stderr, "make-tree: %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
      }
      ::close(fd);
    }
    ++made;
  }
  std::printf("{\"entries\":%llu,\"dirs\":%llu,\"files\":%llu}\n", static_cast<unsigned long long>(made),
              static_cast<unsigned long long>(dirs), static_cast<unsigned long long>(made - dirs));
  return 0;
}
