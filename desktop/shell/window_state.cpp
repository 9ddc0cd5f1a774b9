/*
 * Keeps one JSON object that maps each window label to its size, position and maximized flag.
 * Loading and saving both start from read_all, which turns a missing or malformed file into an
 * empty object: a load then finds nothing, and a save writes a file with just its own entry. A
 * save reads, changes and rewrites the whole file without a lock, so saves to one file must not
 * overlap.
 */
#include "desktop/shell/window_state.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "util/json.hpp"
#include "util/private_file.hpp"
#include "util/text.hpp"

namespace desktop::shell {

namespace {

util::json read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::json::object();
  std::ostringstream ss;
  ss << in.rdbuf();
  auto j = util::parse_untrusted_json(ss.str());
  return j && j->is_object() ? std::move(*j) : util::json::object();
}

std::optional<int> int_field(const util::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<long long>();
  // Tested before the narrowing, so the value fits an int. Negative numbers pass because a
  // window's position may be negative.
  if (v < -1'000'000 || v > 1'000'000) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

std::optional<WindowState> load_window_state(const std::filesystem::path& file, std::string_view label) {
  const util::json all = read_all(file);
  auto it = all.find(std::string(label));
  if (it == all.end() || !it->is_object()) return std::nullopt;
  const util::json& o = *it;
  auto w = int_field(o, "width"), h = int_field(o, "height"), x = int_field(o, "x"), y = int_field(o, "y");
  auto m = o.find("maximized");
  // One bad value discards the whole entry, so no state is returned half filled.
  if (!w || !h || !x || !y || *w <= 0 || *h <= 0 || m == o.end() || !m->is_boolean()) return std::nullopt;
  return WindowState{*w, *h, *x, *y, m->get<bool>()};
}

std::optional<std::string> save_window_state(const std::filesystem::path& file, std::string_view label,
                                             const WindowState& state) {
  util::json all = read_all(file);
  util::ordered_json entry;
  entry["width"] = state.width;
  entry["height"] = state.height;
  entry["x"] = state.x;
  entry["y"] = state.y;
  entry["maximized"] = state.maximized;
  // The entry changes JSON type by way of its text, and the assignment replaces the label's old
  // entry whole.
  all[std::string(label)] = util::json::parse(util::dump(entry));

  if (auto made = util::make_private_dir(file.parent_path()); !made) return made.error();
  const std::filesystem::path tmp = file.string() + ".tmp";
  if (auto written = util::write_private_file(tmp, util::dump(all)); !written) return written.error();
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    // Saved first, as the removal may change errno; its own failure goes to `ec` and is ignored.
    const int e = errno;
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return util::io_error_text(e);
  }
  return std::nullopt;
}

}  // namespace desktop::shell
