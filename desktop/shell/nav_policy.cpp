/*
 * Reduces URLs to a comparable origin string and decides from it whether a navigation stays in the
 * web view, goes to the desktop's opener or is refused. Refusal is the default that remains when
 * no other rule applies.
 */
#include "desktop/shell/nav_policy.hpp"

#include <string>

#include "desktop/shell/app_config.hpp"
#include "util/text.hpp"

namespace desktop::shell {

std::string origin_of(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = url.substr(0, colon);
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      return {};
  std::string_view rest = url.substr(colon + 3);
  const std::size_t end = rest.find_first_of("/?#\\");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty()) return {};
  return util::ascii_lower(scheme) + "://" + util::ascii_lower(authority);
}

bool same_origin(std::string_view url, std::string_view origin) {
  const std::string o = origin_of(url);
  // Without the empty check, two strings that have no origin would compare equal. The configured
  // origin passes through the same normalisation, so its letter case does not matter.
  return !o.empty() && o == origin_of(std::string(origin) + "/");
}

NavDecision decide_navigation(std::string_view url, NavRequest request, bool link_click, std::string_view origin) {
  const bool own = same_origin(url, origin);
  // A new window is never opened inside the app, not even for its own origin.
  if (request == NavRequest::NewWindow)
    return !own && opener_allows(url) ? NavDecision::OpenExternally : NavDecision::Refuse;
  if (own) return NavDecision::Allow;
  // Scripted navigations and frames do not reach the opener; it takes a link activated in the main
  // frame.
  if (request == NavRequest::MainFrame && link_click && opener_allows(url)) return NavDecision::OpenExternally;
  return NavDecision::Refuse;
}

}  // namespace desktop::shell
