/*
 * Answers requests for the front-end files held in the executable. serve() looks the path up in
 * the table, decompresses the bytes and adds the type and the content security policy; a missing
 * or damaged file becomes a plain-text error answer. The policy is joined from two fixed halves
 * with the script digests between them. Nothing is cached, so a file is decompressed again for
 * each request.
 */
#include "desktop/shell/assets.hpp"

#include <brotli/decode.h>

#include "util/text.hpp"

namespace desktop::shell {

namespace {

// Stops inside script-src without a semicolon, so digests can follow as further sources; the
// second half begins with the semicolon that closes the directive.
constexpr std::string_view base_policy_before_scripts = "default-src 'self'; script-src 'self'";
// The IPC origin keeps the page working when a bridge has to fall back to plain HTTP on loopback.
constexpr std::string_view base_policy_after_scripts =
    "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost";

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  // The sizes are compared first because the unsigned subtraction would wrap for a string shorter
  // than the suffix.
  return s.size() >= suffix.size() && util::ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

const Asset* find_asset(const AssetTable& table, std::string_view path) {
  // The match is exact, so "/" does not find "/index.html". The result points into the table's own
  // storage.
  for (const Asset& a : table.assets)
    if (a.path == path) return &a;
  return nullptr;
}

std::string_view mime_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},  {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"},  {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},      {".webp", "image/webp"},      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},     {".ttf", "font/ttf"},         {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},     {".map", "application/json"},
  };
  // An extension holds one dot, at its start, so at most one entry can match: "/a.mjs" does not
  // end in ".js".
  for (const auto& [ext, mime] : types)
    if (ends_with_ci(path, ext)) return mime;
  return "application/octet-stream";
}

std::string content_security_policy(const AssetTable& table, const Asset* page) {
  std::string csp(base_policy_before_scripts);
  if (!table.global_digests.empty()) {
    csp += ' ';
    csp += table.global_digests;
  }
  if (page && !page->page_digests.empty()) {
    csp += ' ';
    csp += page->page_digests;
  }
  csp += base_policy_after_scripts;
  return csp;
}

bool decompress(const Asset& asset, std::string& out) {
  out.assign(asset.plain_size, '\0');
  // In: the room in the buffer. Out: the bytes written, compared below because a stream that ends
  // early also counts as success.
  std::size_t decoded = asset.plain_size;
  if (asset.plain_size == 0) return true;
  BrotliDecoderResult r =
      BrotliDecoderDecompress(asset.size, asset.data, &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.plain_size) {
    out.clear();
    return false;
  }
  return true;
}

Served serve(const AssetTable& table, std::string_view path) {
  Served s;
  const Asset* asset = find_asset(table, path);
  const bool text_mime = asset && mime_for(path).starts_with("text/");
  if (!asset || !decompress(*asset, s.body)) {
    // A known asset gets here when its bytes failed to decompress, hence 500 and not 404.
    s.status = asset ? 500 : 404;
    s.mime = "text/plain";
    s.body = asset ? "asset damaged" : "not found";
    s.headers.emplace_back("Content-Security-Policy", content_security_policy(table, nullptr));
    return s;
  }
  s.mime = mime_for(path);
  if (text_mime) s.headers.emplace_back("Content-Type", s.mime + "; charset=utf-8");
  s.headers.emplace_back("Content-Security-Policy", content_security_policy(table, asset));
  s.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return s;
}

}  // namespace desktop::shell
