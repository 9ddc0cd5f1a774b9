/*
 * Walks the page once, left to right, from each opening script tag to its closing tag, and
 * collects the text between them. The results are views into the caller's buffer, which must
 * outlive them. A tag that is never finished or never closed ends the scan, and the scripts found
 * before it are still returned.
 */
#include "desktop/shell/inline_scripts.hpp"

#include "util/text.hpp"

namespace desktop::shell {

namespace {

std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i)
    if (util::ascii_iequals(hay.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// True when the opening tag carries a src attribute (a whole attribute name, not "data-src").
bool has_src_attribute(std::string_view tag) {
  for (std::size_t pos = find_ci(tag, "src", 0); pos != std::string_view::npos; pos = find_ci(tag, "src", pos + 1)) {
    const bool starts = pos > 0 && is_space(tag[pos - 1]);
    std::size_t after = pos + 3;
    while (after < tag.size() && is_space(tag[after])) ++after;
    const bool ends = after >= tag.size() || tag[after] == '=' || tag[after] == '>' || tag[after] == '/';
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while ((pos = find_ci(html, "<script", pos)) != std::string_view::npos) {
    const std::size_t name_end = pos + 7;
    // A longer name such as `<scripts` is another element, so the search resumes behind the
    // matched part.
    if (name_end < html.size() && !is_space(html[name_end]) && html[name_end] != '>') {
      pos = name_end;
      continue;
    }
    const std::size_t tag_end = html.find('>', name_end);
    if (tag_end == std::string_view::npos) break;
    const std::size_t close = find_ci(html, "</script", tag_end + 1);
    if (close == std::string_view::npos) break;
    // For `<script>a()</script>`, tag_end is 7 and close is 11, so the view starts at 8 and is 3
    // long: `a()`.
    if (!has_src_attribute(html.substr(pos, tag_end - pos)))
      out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return out;
}

}  // namespace desktop::shell
