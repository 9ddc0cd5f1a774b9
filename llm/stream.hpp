#pragma once
// Reading a streamed chat answer: server-sent event lines whose data payloads are JSON chunks.
#include <cstddef>
#include <expected>
#include <string>

#include "llm/llm.hpp"

namespace llm {

inline constexpr std::size_t kReadBufferBytes = 8192;
// A longer line is a broken or hostile stream.
inline constexpr std::size_t kMaxLineBytes = 1u << 20;

// A body read piece by piece: 0 at its end, or an error text.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<std::size_t, std::string> read(char* buf, std::size_t cap) = 0;
};

// Gathers answer text, reasoning and tool calls; sends cumulative Text and Thinking events.
std::expected<AssistantTurn, LlmError> read_chat_sse(ByteSource& body, const EventSink& on_loop_event);

}  // namespace llm
