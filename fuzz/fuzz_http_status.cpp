// The HTTP client's readers of what a peer sends: the status line, and the loopback test of a URL.
#include "fuzz_support.hpp"
#include "util/http_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);
  if (auto code = util::parse_status_line(in)) {
    if (*code < 0 || *code > 999) __builtin_trap();
    (void)util::status_text(*code);
  }
  (void)util::is_loopback_url(in);
  return 0;
}
