#pragma once
// Which of WebKit's renderers the window uses. WebKit's default (DMA-BUF) draws each frame through GL
// and hands it over as a buffer; with no GPU behind it (a virtual display, a machine without a render
// node) that GL is a software one, and a frame took seconds to appear where the older renderer drew
// it in well under one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Whether WebKit draws with its older renderer, given the variable's value: any value but "0" turns
// the DMA-BUF renderer off, as WebKit reads it. That renderer draws no backdrop blur.
bool older_renderer(const std::optional<std::string>& dmabuf_off);

// The same for this process, after choose_renderer().
bool older_renderer_in_use();

// A page script, run before the page's own, that marks its root element with data-blur="off" so the
// style sheet can give the panels over the page a background that needs no blur to stay readable.
extern const std::string_view no_blur_script;

}  // namespace desktop::shell
