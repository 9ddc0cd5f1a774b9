// The model server's plain answers: chat completions and model lists, and the tag split.
#include "fuzz_support.hpp"
#include "llm/openai.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);
  (void)llm::parse_chat_answer(in);
  (void)llm::parse_model_list(in);
  (void)llm::split_think_tags(in);
  (void)llm::truncate_err_body(in);
  return 0;
}
