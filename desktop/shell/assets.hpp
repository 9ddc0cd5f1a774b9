#pragma once
// The front-end files built into the executable and the way they are served on the app's scheme.
// Serving is a plain function so it is tested without a window.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop::shell {

struct Asset {
  std::string_view path;      // "/index.html", "/assets/index-….js"
  const unsigned char* data;  // Brotli-compressed bytes
  std::size_t size;
  std::size_t plain_size;
  // CSP sources ("'sha256-…'", space-separated) of the page's own inline scripts; empty for files
  // that are not pages.
  std::string_view page_digests;
};

struct AssetTable {
  std::span<const Asset> assets;
  // CSP sources of every JavaScript file of the table, sent with every response.
  std::string_view global_digests;
};

// Generated at build time from the front end's dist directory.
const AssetTable& embedded_assets();

struct Served {
  int status = 200;
  std::string mime;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

const Asset* find_asset(const AssetTable& table, std::string_view path);
std::string_view mime_for(std::string_view path);
// The content security policy sent with `page` (null: any other file), digests included.
std::string content_security_policy(const AssetTable& table, const Asset* page);
// Decompresses the asset; false when its bytes do not decompress to the size recorded at build time.
bool decompress(const Asset& asset, std::string& out);
// The answer to a request for `path` on the app's origin: the file, or 404 for any other path.
Served serve(const AssetTable& table, std::string_view path);

}  // namespace desktop::shell
