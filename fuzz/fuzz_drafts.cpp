// Stored draft actions as read back from an index file, and draft status texts.
#include "core/draft/action.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);
  if (auto list = core::draft::actions_from_json_text(in)) {
    (void)core::draft::to_json_text(*list);
    (void)core::draft::summarize(*list);
  }
  if (auto one = core::draft::action_from_json_text(in)) (void)core::draft::to_json_text(*one);
  (void)core::draft::parse_status(in);
  return 0;
}
