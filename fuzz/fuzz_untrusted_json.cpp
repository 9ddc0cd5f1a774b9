// The shared bounded JSON reader and the model client's strict reader.
#include "fuzz_support.hpp"
#include "llm/strict_json.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);
  if (auto v = util::parse_untrusted_json(in)) {
    const util::json copy = *v;
    (void)util::dump(copy);
  }
  if (auto doc = llm::StrictDoc::parse(in)) {
    const nlohmann::json copy = doc->root();
    (void)doc->repeated("", "a");
  }
  (void)util::lossy_utf8(in);
  return 0;
}
