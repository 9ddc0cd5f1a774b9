#pragma once
// Which of WebKit's renderers the window uses. WebKit's default (DMA-BUF) draws each frame through GL
// and hands it over as a buffer; with no GPU behind it (a virtual display, a machine without a render
// node) that GL is a software one, and a frame took seconds to appear where the older renderer drew
// it in well under one.
#include <filesystem>
#include <optional>
#include <string>

namespace desktop::shell {

// The environment variable WebKit reads; set to "1" it turns the DMA-BUF renderer off.
inline constexpr const char* dmabuf_off_variable = "WEBKIT_DISABLE_DMABUF_RENDERER";

// Whether to turn the DMA-BUF renderer off: never over a choice already made in the environment,
// otherwise when no render node can be opened.
bool dmabuf_renderer_off(const std::optional<std::string>& already_set, bool render_node_usable);

// A DRM render node (renderD*) under `dri` that this process can open for reading and writing.
bool render_node_usable(const std::filesystem::path& dri = "/dev/dri");

// Applies the choice to this process's environment; must run before WebKit starts. Answers whether the
// frames are drawn without a GPU (no render node opens), which the page is told so that it keeps its
// endless motion cheap.
bool choose_renderer();

}  // namespace desktop::shell
