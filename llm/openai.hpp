#pragma once
// The OpenAI-compatible endpoint: configuration, base-URL rules, model listing, plain chat
// completions and the shortening and mapping of their errors.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/llm.hpp"
#include "util/http_client.hpp"

namespace llm {

// The model client speaks through the project's general HTTP client.
using util::HttpClient;
using util::HttpError;
using util::HttpOptions;
using util::HttpRequest;
using util::HttpResponse;
using util::status_text;

inline constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:11434/v1";
inline constexpr std::string_view kDefaultModel = "qwen2.5:7b";

inline constexpr std::chrono::milliseconds kConnectTimeout{15'000};
inline constexpr std::chrono::milliseconds kLocalRequestTimeout{300'000};
inline constexpr std::chrono::milliseconds kRemoteRequestTimeout{120'000};

struct LlmConfig {
  std::string base_url;
  std::string api_key;
  std::string model;

  static LlmConfig from_env();
};

// VARNHOLME_LLM_API_KEY, else OPENAI_API_KEY, else empty; read anew on every call.
std::string api_key_from_env();

struct LlmStatus {
  std::string model;
  bool ok = false;
  std::optional<std::string> error;
};

// Trims, drops trailing slashes, checks the scheme and appends "/v1" when missing.
std::expected<std::string, LlmError> normalize_base_url(std::string_view base_url);
bool is_remote_llm_host(std::string_view url);

// Adds "Authorization: Bearer <key>" when the trimmed key is not empty.
HttpRequest apply_auth(HttpRequest request, std::string_view api_key);
std::string friendly_connect_error(const HttpError& error);

json message_to_openai(const ChatMessage& message);
std::pair<std::string, std::optional<std::string>> split_think_tags(std::string_view text);
std::string truncate_err_body(std::string_view text);
bool should_retry_chat_without_tools(const LlmError& error);

class LlmClient {
 public:
  // Time-outs by the endpoint: local or remote. `cancelled`, when given, is asked while a request
  // waits (HttpOptions::stop_requested): once it says yes the request ends at once with
  // LlmError::cancelled() and its connection is closed; nothing falls back or retries after that.
  static std::expected<LlmClient, LlmError> create(LlmConfig config, std::function<bool()> cancelled = {});
  // Explicit time-outs (tests use short ones).
  static std::expected<LlmClient, LlmError> create(LlmConfig config, HttpOptions options);

  const LlmConfig& config() const { return config_; }
  const HttpClient& http() const { return http_; }
  std::string api_root() const;
  bool prefers_streaming() const;

  std::expected<std::vector<std::string>, LlmError> list_models() const;
  static std::expected<std::pair<std::string, std::vector<std::string>>, LlmError> probe(std::string_view base_url,
                                                                                         std::string_view api_key);
  LlmStatus status() const;

  std::expected<AssistantTurn, LlmError> post_chat(const std::vector<ChatMessage>& messages, bool with_tools) const;
  std::expected<AssistantTurn, LlmError> chat(const std::vector<ChatMessage>& messages) const;
  // One streamed request; Text and Thinking events go to `on_loop_event` while the answer arrives.
  std::expected<AssistantTurn, LlmError> post_chat_streamed(const std::vector<ChatMessage>& messages,
                                                            const EventSink& on_loop_event, bool with_tools) const;

  // The body of a chat request: {"messages","model","stream"[,"tools"]}.
  json chat_request_body(const std::vector<ChatMessage>& messages, bool stream, bool with_tools) const;
  // Sends a chat request; a failure to send is already the Connection error to report.
  std::expected<HttpResponse, LlmError> send_chat(const std::vector<ChatMessage>& messages, bool stream,
                                                  bool with_tools) const;

 private:
  LlmClient(LlmConfig config, HttpClient http) : config_(std::move(config)), http_(std::move(http)) {}
  LlmConfig config_;
  HttpClient http_;
};

LlmError map_chat_http_error(LlmError error, const LlmClient& client);

// Reads the body of a 2xx chat completion answer ("decode chat: ..." or "chat: empty choices").
std::expected<AssistantTurn, LlmError> parse_chat_answer(std::string_view body);
// Reads the body of a 2xx model list answer into its ids, in the order given ("decode models: ...").
std::expected<std::vector<std::string>, LlmError> parse_model_list(std::string_view body);

}  // namespace llm
