// Deterministic generator of a tree shaped like a home folder: deep and shallow folders, fan-out from
// one to thousands, Unicode and hidden names, sizes from 0 to gigabytes as sparse files. With
// --many-folders about a third of the entries are folders of a few hundred entries at most. With
// --deep-sparse about one entry in fourteen is a folder, chains run deep, one file in twelve is a
// large sparse one, and names come from several more scripts (a media or disk-image archive).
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
// Added to the stems above in the deep-sparse shape.
const char* const kMoreDirStems[] = {"Αρχείο", "مستندات", "תמונות", "사진", "संगीत", "ภาพ", "文档", "Ταινίες"};
const char* const kMoreFileStems[] = {"σημείωση", "تقرير", "קובץ", "문서", "चित्र", "ไฟล์", "视频", "ゲーム"};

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
  double small_below;  // the rest of the files with a size are of 64 MiB..8 GiB
  bool more_scripts;
};
constexpr Shape kHome{0.5, 0.2, 0.005, 4000, 0.999, false};
constexpr Shape kManyFolders{0.7, 0.7, 0.1, 100, 0.999, false};
constexpr Shape kDeepSparse{0.6, 0.24, 0.01, 600, 0.92, true};

std::uint64_t draw_size(Rng& r, double small_below) {
  const double u = r.unit();
  if (u < 0.15) return 0;
  if (u < small_below) return static_cast<std::uint64_t>(std::exp(r.unit() * std::log(4.0 * 1024 * 1024)));
  return static_cast<std::uint64_t>(
      std::exp(std::log(64.0 * 1024 * 1024) + r.unit() * std::log(128.0)));  // 64 MiB..8 GiB
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view option = argc == 4 ? argv[3] : "";
  const bool many_folders = option == "--many-folders";
  const bool deep_sparse = option == "--deep-sparse";
  if (argc != 3 && !many_folders && !deep_sparse) {
    std::fprintf(stderr, "usage: make-tree DIR N [--many-folders | --deep-sparse]\n");
    return 2;
  }
  const Shape& shape = many_folders ? kManyFolders : deep_sparse ? kDeepSparse : kHome;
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
    // The deep-sparse shape draws from both tables; the others keep their draws as they were.
    if (is_dir) {
      const std::size_t k = r.below(std::size(kDirStems) + (shape.more_scripts ? std::size(kMoreDirStems) : 0));
      path += k < std::size(kDirStems) ? kDirStems[k] : kMoreDirStems[k - std::size(kDirStems)];
    } else {
      const std::size_t k = r.below(std::size(kFileStems) + (shape.more_scripts ? std::size(kMoreFileStems) : 0));
      path += k < std::size(kFileStems) ? kFileStems[k] : kMoreFileStems[k - std::size(kFileStems)];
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
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(draw_size(r, shape.small_below))) != 0) {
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
