#pragma once
// Readable failure output for the client's values in test assertions.
#include <ostream>

#include "llm/llm.hpp"

namespace llm {

inline void PrintTo(const LlmError& e, std::ostream* os) {
  static const char* const kinds[] = {"Connection", "Http", "Transport", "Cancelled"};
  *os << kinds[static_cast<int>(e.kind())] << "(\"" << e.text() << "\")";
}

inline void PrintTo(const ChatLoopEvent& e, std::ostream* os) {
  static const char* const kinds[] = {"Waiting", "Text", "Thinking", "ToolStart", "ToolDone"};
  *os << kinds[static_cast<int>(e.kind)] << "(\"" << e.text << "\")";
}

}  // namespace llm
