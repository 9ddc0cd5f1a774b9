#pragma once
// What the web view does with a navigation: the page stays on the app's origin; links leave through
// the opener; nothing else leaves.
#include <string_view>

namespace desktop::shell {

enum class NavRequest {
  MainFrame,  // the window's page changes
  SubFrame,   // a frame inside the page loads
  NewWindow,  // window.open or a target="_blank" link
};

enum class NavDecision { Allow, Refuse, OpenExternally };

// "scheme://host[:port]" of the URL, scheme and host lower-cased; empty when the URL has no authority.
std::string origin_of(std::string_view url);
bool same_origin(std::string_view url, std::string_view origin);

// `link_click`: the navigation comes from the user activating a link.
NavDecision decide_navigation(std::string_view url, NavRequest request, bool link_click, std::string_view origin);

}  // namespace desktop::shell
