/*
 * Decides from the environment and the DRM device nodes whether WebKit's DMA-BUF renderer is
 * turned off, and stores that decision in the process environment. choose_renderer() may write the
 * variable that older_renderer_in_use() reads back, so asking before choosing can give a different
 * answer.
 */
#include "desktop/shell/renderer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace desktop::shell {

bool dmabuf_renderer_off(const std::optional<std::string>& already_set, bool render_node_usable) {
  if (already_set) return false;
  return !render_node_usable;
}

bool render_node_usable(const std::filesystem::path& dri) {
  std::error_code ec;
  // With `ec`, a directory that is missing or cannot be opened gives an end iterator, and the
  // answer is false.
  for (const auto& entry : std::filesystem::directory_iterator(dri, ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) != 0) continue;
    // Opening the node tests this process's rights too; one that refuses is passed over for the
    // next.
    const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

bool choose_renderer() {
  const char* set = std::getenv(dmabuf_off_variable);
  const std::optional<std::string> already = set ? std::optional<std::string>(set) : std::nullopt;
  const bool gpu = render_node_usable();
  // With the variable preset to "0" and no GPU nothing is written, yet the answer is still true.
  if (dmabuf_renderer_off(already, gpu)) ::setenv(dmabuf_off_variable, "1", 0);
  return !gpu;
}

bool older_renderer(const std::optional<std::string>& dmabuf_off) { return dmabuf_off && *dmabuf_off != "0"; }

bool older_renderer_in_use() {
  const char* set = std::getenv(dmabuf_off_variable);
  return older_renderer(set ? std::optional<std::string>(set) : std::nullopt);
}

// The root element may not exist yet when a script runs at the document's start.
const std::string_view no_blur_script = R"JS((function () {
  "use strict";
  function mark() { document.documentElement.setAttribute("data-blur", "off"); }
  if (document.documentElement) return mark();
  new MutationObserver(function (_, observer) {
    if (!document.documentElement) return;
    observer.disconnect();
    mark();
  }).observe(document, { childList: true });
})();
)JS";

}  // namespace desktop::shell
