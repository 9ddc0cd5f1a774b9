// The streamed chat reader over any body, delivered in pieces whose sizes come from the input.
#include "fuzz_support.hpp"
#include "llm/stream.hpp"

namespace {

class Pieces final : public llm::ByteSource {
 public:
  explicit Pieces(std::string_view body) : body_(body) {}
  std::expected<std::size_t, std::string> read(char* buf, std::size_t cap) override {
    if (body_.empty()) return 0;
    // Piece sizes vary with the bytes themselves, so lines cross reads in many ways.
    std::size_t n = 1 + static_cast<unsigned char>(body_[0]) % 97;
    n = std::min({n, cap, body_.size()});
    std::copy_n(body_.data(), n, buf);
    body_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Pieces body(fuzz::text(data, size));
  std::size_t events = 0;
  (void)llm::read_chat_sse(body, [&](llm::ChatLoopEvent) { ++events; });
  return 0;
}
