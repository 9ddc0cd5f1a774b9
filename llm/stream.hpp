#pragma once
// Reading a streamed chat answer: server-sent event lines whose data payloads are JSON chunks.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "llm/llm.hpp"

namespace llm {

inline constexpr std::size_t kReadBufferBytes = 8192;
// A longer line is a broken or hostile stream.
inline constexpr std::size_t kMaxLineBytes = 1u << 20;

// Progress of a growing text: every change while it is at most kProgressShortText bytes long, then
// only after it has grown by 1/kProgressGrowthDivisor of the size last sent and kProgressInterval
// has passed; the whole text is always sent once more at the end.
inline constexpr std::size_t kProgressShortText = 47;
inline constexpr std::size_t kProgressGrowthDivisor = 8;
inline constexpr std::chrono::milliseconds kProgressInterval{40};

// A body read piece by piece: 0 at its end, or an error text.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<std::size_t, std::string> read(char* buf, std::size_t cap) = 0;
};

// Gathers answer text, reasoning and tool calls; sends cumulative Text and Thinking events, throttled
// as above, so their bytes stay within about ten times the texts' length.
std::expected<AssistantTurn, LlmError> read_chat_sse(ByteSource& body, const EventSink& on_loop_event);

}  // namespace llm
