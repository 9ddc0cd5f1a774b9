// What the web view asks of the shell: asset request paths of the app's scheme and the navigation
// policy's URLs.
#include "desktop/shell/assets.hpp"
#include "desktop/shell/nav_policy.hpp"
#include "fuzz_support.hpp"

namespace desktop::shell {
const AssetTable& fixture_assets();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop::shell;
  const auto [url, origin] = fuzz::split(fuzz::text(data, size));
  (void)serve(fixture_assets(), url);
  (void)mime_for(url);
  (void)origin_of(url);
  (void)same_origin(url, origin.empty() ? std::string_view("varnholme://localhost") : origin);
  for (auto request : {NavRequest::MainFrame, NavRequest::SubFrame, NavRequest::NewWindow})
    for (bool click : {false, true}) (void)decide_navigation(url, request, click, "varnholme://localhost");
  return 0;
}
