#pragma once
// Shared pieces of the client's tests: readable failure output, the unreachable text, clients with
// short time-outs for a loopback server, and the hand-written tool catalogue.
#include <chrono>
#include <fstream>
#include <ostream>
#include <string>

#include "fake_llm_server.hpp"
#include "llm/llm.hpp"
#include "llm/openai.hpp"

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

namespace llm_test {

inline const std::string kUnreachable =
    "LLM erişilemiyor. Base URL'yi kontrol edin (varsayılan http://127.0.0.1:11434/v1).";

inline llm::LlmClient loopback_client(const std::string& root, std::string model = "qwen2.5:7b",
                                      std::chrono::milliseconds request_timeout = std::chrono::seconds(5),
                                      std::string api_key = "") {
  util::HttpOptions o;
  o.connect_timeout = std::chrono::seconds(5);
  o.request_timeout = request_timeout;
  return *llm::LlmClient::create(llm::LlmConfig{root, std::move(api_key), std::move(model)}, o);
}

// An API root on a loopback port where nothing listens.
inline std::string unreachable_root() { return "http://127.0.0.1:" + std::to_string(fake::closed_port()) + "/v1"; }

// The catalogue as a JSON array text, from the golden file (one tool per line).
inline std::string catalogue_text() {
  std::ifstream in(std::string(VARNHOLME_SOURCE_DIR) + "/llm/tests/data/tool_catalogue.jsonl", std::ios::binary);
  std::string out = "[";
  bool first = true;
  for (std::string line; std::getline(in, line); first = false) out += (first ? "" : ",") + line;
  return out + "]";
}

}  // namespace llm_test
