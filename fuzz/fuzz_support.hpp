#pragma once
// Small helpers shared by the fuzz targets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first NUL: two independent texts from one input.
inline std::pair<std::string_view, std::string_view> split(std::string_view in) {
  const std::size_t cut = in.find('\0');
  if (cut == std::string_view::npos) return {in, {}};
  return {in.substr(0, cut), in.substr(cut + 1)};
}

// A private folder for targets that read or write files, made once per process.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnholme-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

}  // namespace fuzz
