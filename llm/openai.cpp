/*
 * Talks to a chat server of the OpenAI kind: takes its settings from the environment, builds
 * requests, and turns answers and failures into an AssistantTurn or an LlmError. A chat goes from
 * chat() through post_chat() and send_chat() to the HTTP client, and the body comes back through
 * parse_chat_answer(), which decodes it strictly and then separates reasoning from answer text.
 * Request addresses are built on api_root(), so model lists and chats share one normalization of
 * the base URL.
 */
#include "llm/openai.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "llm/strict_json.hpp"
#include "llm/tools.hpp"
#include "util/text.hpp"

namespace llm {

namespace {

// A variable counts when it exists and holds valid UTF-8, also when empty.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !util::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A first variable that is set but empty still wins: with "" in the first and "abc" in the second
// the result is "". One holding invalid UTF-8 is passed over like an unset one.
std::string env_or(const char* first, const char* second, std::string_view fallback) {
  if (auto v = env_text(first)) return *v;
  if (auto v = env_text(second)) return *v;
  return std::string(fallback);
}

// White space goes first, since a blank after the last slash would otherwise hide the slashes from
// the loop.
std::string_view trim_url(std::string_view url) {
  url = util::trim_ws(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string chat_url(const LlmClient& client) { return client.api_root() + "/chat/completions"; }

}  // namespace

std::string api_key_from_env() { return env_or("VARNHOLME_LLM_API_KEY", "OPENAI_API_KEY", ""); }

LlmConfig LlmConfig::from_env() {
  LlmConfig c;
  if (auto v = env_text("VARNHOLME_LLM_BASE_URL")) {
    c.base_url = *v;
  } else if (auto host = env_text("OLLAMA_HOST")) {
    // Ollama documents the variable as host:port and reads it as http without a scheme.
    const std::string_view h = util::trim_ws(*host);
    c.base_url = h.empty() || h.find("://") != std::string_view::npos ? *host : "http://" + std::string(h);
  } else {
    c.base_url = std::string(kDefaultBaseUrl);
  }
  c.api_key = api_key_from_env();
  c.model = env_or("VARNHOLME_LLM_MODEL", "VARNHOLME_OLLAMA_MODEL", kDefaultModel);
  return c;
}

std::expected<std::string, LlmError> normalize_base_url(std::string_view base_url) {
  const std::string_view url = trim_url(base_url);
  if (url.empty()) return std::unexpected(LlmError::connection("Base URL boş olamaz"));
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return std::unexpected(LlmError::connection("Base URL http:// veya https:// ile başlamalı"));
  std::string root(url);
  if (!root.ends_with("/v1")) root += "/v1";
  return root;
}

// The answer picks the request timeout in create() and decides prefers_streaming(). Another
// machine on the local network, named by its own address, counts as remote.
bool is_remote_llm_host(std::string_view url) {
  const std::string lower = util::ascii_lower(url);
  for (std::string_view local : {"127.0.0.1", "localhost", "0.0.0.0", "[::1]"})
    if (lower.find(local) != std::string::npos) return false;
  return true;
}

// A blank key adds no header at all, which suits servers that need none. Trimming keeps a newline
// pasted along with the key out of the header value.
HttpRequest apply_auth(HttpRequest request, std::string_view api_key) {
  const std::string_view key = util::trim_ws(api_key);
  if (!key.empty()) request.headers.emplace_back("Authorization", fmt::format("Bearer {}", key));
  return request;
}

std::string friendly_connect_error(const HttpError& error) {
  if (error.connect_or_timeout())
    return fmt::format("LLM erişilemiyor. Base URL'yi kontrol edin (varsayılan {}).", kDefaultBaseUrl);
  return fmt::format("LLM bağlantı hatası: {}", error.message);
}

// The timeout must be known before the HTTP client exists, so the server's address is worked out
// from the configuration first. The cancelled callback becomes the client's stop test.
std::expected<LlmClient, LlmError> LlmClient::create(LlmConfig config, std::function<bool()> cancelled) {
  HttpOptions options;
  options.stop_requested = std::move(cancelled);
  options.connect_timeout = kConnectTimeout;
  // The rule of api_root(), without a client yet.
  const auto normalized = normalize_base_url(config.base_url);
  // A base URL that fails normalization does not fail creation here; its trimmed text still serves
  // to choose the timeout.
  const std::string root = normalized ? *normalized : std::string(trim_url(config.base_url));
  options.request_timeout = is_remote_llm_host(root) ? kRemoteRequestTimeout : kLocalRequestTimeout;
  return create(std::move(config), options);
}

std::expected<LlmClient, LlmError> LlmClient::create(LlmConfig config, HttpOptions options) {
  auto http = HttpClient::create(options);
  if (!http) return std::unexpected(LlmError::transport(http.error().message));
  return LlmClient(std::move(config), std::move(*http));
}

// Computed from the stored configuration at each call. When the URL cannot be normalized, the
// trimmed text is returned instead of an error, so callers get no sign of it.
std::string LlmClient::api_root() const {
  auto root = normalize_base_url(config_.base_url);
  return root ? *root : std::string(trim_url(config_.base_url));
}

bool LlmClient::prefers_streaming() const { return !is_remote_llm_host(api_root()); }

// A missing "data" gives an empty list, while one unreadable entry fails the whole list. Ids come
// back as sent, with empty ones and duplicates; list_models() removes those.
std::expected<std::vector<std::string>, LlmError> parse_model_list(std::string_view body) {
  auto fail = [](std::string_view why) {
    return std::unexpected(LlmError::http(fmt::format("decode models: {}", why)));
  };
  auto doc = StrictDoc::parse(body);
  if (!doc) return fail(doc.error());
  RecordReader top(*doc, doc->root(), "", "ModelsResponse");
  const json* data = top.find("data");
  // Asked before the null test below, so that a failure in the reader is not taken for a missing
  // field.
  if (!top.ok()) return fail(top.error());
  std::vector<std::string> ids;
  if (!data) return ids;
  if (!data->is_array()) {
    top.wrong_type("data", *data, "a sequence");
    return fail(top.error());
  }
  for (std::size_t i = 0; i < data->size(); ++i) {
    RecordReader entry(*doc, (*data)[i], fmt::format("/data/{}", i), "ModelEntry");
    std::string id;
    if (!entry.required_text("id", id)) return fail(entry.error());
    ids.push_back(std::move(id));
  }
  return ids;
}

// Failure to get a response is a Connection error; a refused status or an unreadable body is an
// Http error.
std::expected<std::vector<std::string>, LlmError> LlmClient::list_models() const {
  auto sent = http_.send(apply_auth(HttpRequest::get(api_root() + "/models"), config_.api_key));
  if (!sent) return std::unexpected(LlmError::connection(friendly_connect_error(sent.error())));
  HttpResponse& resp = *sent;
  if (!resp.success())
    return std::unexpected(
        LlmError::http(fmt::format("models HTTP {}: {}", status_text(resp.status()), resp.text_lossy())));
  auto body = resp.read_all();
  if (!body) return std::unexpected(LlmError::http(fmt::format("decode models: {}", body.error().message)));
  auto ids = parse_model_list(*body);
  if (!ids) return std::unexpected(ids.error());
  std::vector<std::string> out;
  for (auto& id : *ids)
    if (!id.empty()) out.push_back(std::move(id));
  // Sorting must come before unique(), which drops only neighbouring equals: "b", "a", "b" ends as
  // "a", "b".
  std::stable_sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Tries settings before they are stored: a bad URL is reported without sending anything, and
// success returns the normalized root beside the model ids.
std::expected<std::pair<std::string, std::vector<std::string>>, LlmError> LlmClient::probe(std::string_view base_url,
                                                                                           std::string_view api_key) {
  auto root = normalize_base_url(base_url);
  if (!root) return std::unexpected(root.error());
  // The default model only fills the field, as listing models does not send it.
  auto client = create(LlmConfig{*root, std::string(util::trim_ws(api_key)), std::string(kDefaultModel)});
  if (!client) return std::unexpected(client.error());
  auto ids = client->list_models();
  if (!ids) return std::unexpected(ids.error());
  return std::pair{*root, std::move(*ids)};
}

// A failed listing is not an error to the caller; it becomes a negative status carrying the
// error's text.
LlmStatus LlmClient::status() const {
  auto ids = list_models();
  if (ids) return LlmStatus{config_.model, true, std::nullopt};
  return LlmStatus{config_.model, false, ids.error().text()};
}

// Converts a stored message to its wire form, leaving out optional fields that are not set.
json message_to_openai(const ChatMessage& message) {
  json out = json::object();
  out["role"] = message.role;
  out["content"] = message.content;
  if (message.tool_calls) {
    // Worked on as a copy, so the stored message keeps its arguments as JSON values.
    json calls = *message.tool_calls;
    if (calls.is_array()) {
      for (auto& call : calls) {
        if (!call.is_object()) continue;
        auto fn = call.find("function");
        if (fn == call.end() || !fn->is_object()) continue;
        auto args = fn->find("arguments");
        // The wire format wants arguments as a string of JSON: the object {"a":1} becomes the text
        // {"a":1}. Strings are left alone, since dumping them again would quote them twice.
        if (args != fn->end() && !args->is_string()) *args = util::dump(*args);
      }
    }
    out["tool_calls"] = std::move(calls);
  }
  if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
  if (message.name) out["name"] = *message.name;
  return out;
}

// Takes out one block only: "Hi <think>plan</think> there" gives "Hi\nthere" with thinking "plan".
// Without a complete block the text is returned untouched, not even trimmed; a block of white
// space is removed but gives no thinking.
std::pair<std::string, std::optional<std::string>> split_think_tags(std::string_view text) {
  // Offsets found in this copy are used to cut the original text, so lowering must not change its
  // length. Only ASCII letters may be touched.
  const std::string lower = util::ascii_lower(text);
  auto find_block = [&](std::string_view open, std::string_view close) -> std::optional<std::pair<size_t, size_t>> {
    const size_t start = lower.find(open);
    if (start == std::string::npos) return std::nullopt;
    // The search starts past the opening tag, so a stray closing tag before it cannot make a range
    // that runs backwards.
    const size_t end = lower.find(close, start + open.size());
    if (end == std::string::npos) return std::nullopt;
    return std::pair{start, end};
  };
  std::string_view open = "<think>", close = "</think>";
  auto block = find_block(open, close);
  // The longer tag is tried only when no complete short one exists, even if it stands earlier in
  // the text.
  if (!block) {
    open = "<thinking>";
    close = "</thinking>";
    block = find_block(open, close);
  }
  if (!block) return {std::string(text), std::nullopt};

  const auto [start, end] = *block;
  const std::string_view inner = util::trim_ws(text.substr(start + open.size(), end - start - open.size()));
  std::optional<std::string> thinking;
  if (!inner.empty()) thinking = std::string(inner);

  const std::string_view before = util::trim_ws_end(text.substr(0, start));
  const std::string_view after = util::trim_ws_start(text.substr(end + close.size()));
  std::string content(before);
  // The newline keeps the words on both sides of the removed block from running together.
  if (!before.empty() && !after.empty()) content += '\n';
  content += after;
  return {std::string(util::trim_ws(content)), std::move(thinking)};
}

std::string truncate_err_body(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  constexpr size_t kMax = 240;
  if (out.size() <= kMax) return out;
  // The limit counts bytes, so the cut steps back over UTF-8 continuation bytes to the start of a
  // character. If a two-byte letter fills bytes 239 and 240, the cut moves to 239 and the letter
  // is dropped whole. The ellipsis comes on top of the limit.
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += "…";
  return out;
}

// Works on the error's text, which for an HTTP failure includes the status and the server's body,
// so a hint in either is enough.
bool should_retry_chat_without_tools(const LlmError& error) {
  const std::string text = util::ascii_lower(error.text());
  for (std::string_view word : {"404", "not found", "tool", "function", "does not support"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// The 404 test comes before the switch, so such an error leaves as Http whatever kind it had.
// Elsewhere the kind is kept, because callers tell a cancellation by it.
LlmError map_chat_http_error(LlmError error, const LlmClient& client) {
  const std::string text = error.text();
  const std::string lower = util::ascii_lower(text);
  if (lower.find("404") != std::string::npos || lower.find("not found") != std::string::npos) {
    return LlmError::http(fmt::format(
        "LLM 404 — model `{}` bu endpointte yok veya hesapta Public API kapalı. Ayarlar → modeli değiştir / "
        "Bağlantıyı test et. URL: {}. (Ham: {})",
        client.config().model, chat_url(client), truncate_err_body(text)));
  }
  switch (error.kind()) {
    case LlmError::Kind::Http:
      return LlmError::http(truncate_err_body(error.message()));
    case LlmError::Kind::Transport:
      return LlmError::transport(truncate_err_body(error.message()));
    default:
      return error;
  }
}

json LlmClient::chat_request_body(const std::vector<ChatMessage>& messages, bool stream, bool with_tools) const {
  json body = json::object();
  json list = json::array();
  for (const auto& m : messages) list.push_back(message_to_openai(m));
  body["messages"] = std::move(list);
  body["model"] = config_.model;
  body["stream"] = stream;
  // Without tools the key is absent rather than an empty list; the second attempt in chat() relies
  // on this.
  if (with_tools) body["tools"] = tool_schemas();
  return body;
}

// Any response is returned as success here, also one with an error status; the caller must check
// the status before reading the body as an answer.
std::expected<HttpResponse, LlmError> LlmClient::send_chat(const std::vector<ChatMessage>& messages, bool stream,
                                                           bool with_tools) const {
  auto request = HttpRequest::post_json(chat_url(*this), util::dump(chat_request_body(messages, stream, with_tools)));
  auto sent = http_.send(apply_auth(std::move(request), config_.api_key));
  // Must precede the general test below, or a stop asked for by the user would be shown as a
  // connection failure.
  if (!sent && sent.error().kind == HttpError::Kind::Stopped) return std::unexpected(LlmError::cancelled());
  if (!sent) return std::unexpected(LlmError::connection(friendly_connect_error(sent.error())));
  return std::move(*sent);
}

namespace {

// What is taken from one choice, before the source of the reasoning text is chosen.
struct WireAnswer {
  std::optional<std::string> content, reasoning_content, reasoning;
  std::vector<ToolCall> calls;
  std::size_t calls_left_out = 0;
};

// "/choices/<n>/message/tool_calls"
bool is_tool_call_list(std::string_view path) {
  constexpr std::string_view head = "/choices/", tail = "/message/tool_calls";
  // Head and tail can share a slash: "/choices/message/tool_calls" passes both tests with 27
  // characters, while the two together take 28. Without the length test the subtraction below
  // would wrap around. Equal length is refused too, since the index would be empty.
  if (!path.starts_with(head) || !path.ends_with(tail) || path.size() <= head.size() + tail.size()) return false;
  const std::string_view index = path.substr(head.size(), path.size() - head.size() - tail.size());
  return index.find_first_not_of("0123456789") == std::string_view::npos;
}

// Returns an empty optional when "choices" is missing or empty.
std::expected<std::optional<WireAnswer>, std::string> decode_chat(std::string_view body) {
  // The cap works inside the parse, so calls beyond the limit never reach the loops below.
  auto doc = StrictDoc::parse(body, kMaxJsonDepth, ArrayCap{is_tool_call_list, kMaxToolCallsKept});
  if (!doc) return std::unexpected(doc.error());
  RecordReader top(*doc, doc->root(), "", "ChatCompletionsResponse");
  const json* choices = top.find("choices");
  if (!top.ok()) return std::unexpected(top.error());
  if (!choices) return std::optional<WireAnswer>{};
  if (!choices->is_array()) {
    top.wrong_type("choices", *choices, "a sequence");
    return std::unexpected(top.error());
  }
  std::optional<WireAnswer> first;
  // Every choice must be readable, though only the first is used.
  for (std::size_t i = 0; i < choices->size(); ++i) {
    const std::string choice_path = fmt::format("/choices/{}", i);
    RecordReader choice(*doc, (*choices)[i], choice_path, "ChatChoice");
    const json* message = choice.require("message");
    if (!message) return std::unexpected(choice.error());
    RecordReader msg(*doc, *message, choice.child_path("message"), "WireMessage");
    WireAnswer a;
    std::string role;
    if (!msg.required_text("role", role) || !msg.optional_text("content", a.content) ||
        !msg.optional_text("reasoning_content", a.reasoning_content) || !msg.optional_text("reasoning", a.reasoning))
      return std::unexpected(msg.error());
    const json* calls = msg.find("tool_calls");
    if (!msg.ok()) return std::unexpected(msg.error());
    // Several servers send null for "no tool calls".
    if (calls && !calls->is_null()) {
      if (!calls->is_array()) {
        msg.wrong_type("tool_calls", *calls, "a sequence");
        return std::unexpected(msg.error());
      }
      for (std::size_t k = 0; k < calls->size(); ++k) {
        RecordReader call(*doc, (*calls)[k], fmt::format("{}/{}", msg.child_path("tool_calls"), k), "WireToolCall");
        std::optional<std::string> id;
        if (!call.optional_text("id", id)) return std::unexpected(call.error());
        const json* fn = call.require("function");
        if (!fn) return std::unexpected(call.error());
        RecordReader f(*doc, *fn, call.child_path("function"), "WireFunction");
        std::string name;
        if (!f.required_text("name", name)) return std::unexpected(f.error());
        const json* args = f.find("arguments");
        if (!f.ok()) return std::unexpected(f.error());

        ToolCall tc;
        // The tool's answer refers to its call by id, so a missing one is made up from position
        // and name, such as "call_0_search". The position keeps two calls of the same tool apart.
        tc.id = id ? *id : fmt::format("call_{}_{}", k, name);
        tc.name = std::move(name);
        if (!args) {
          tc.arguments = nullptr;
        } else if (args->is_string()) {
          const auto& text = args->get_ref<const std::string&>();
          auto parsed = StrictDoc::parse(text);
          // Arguments normally arrive as JSON inside a string and are unpacked. Text that does not
          // parse is kept as a plain string, so one malformed call does not cost the whole answer.
          tc.arguments = parsed ? parsed->root() : json(text);
        } else {
          tc.arguments = *args;
        }
        a.calls.push_back(std::move(tc));
      }
      // The count is looked up by the list's path, which must be the same path the cap matched
      // during the parse.
      a.calls_left_out = doc->left_out(msg.child_path("tool_calls"));
    }
    if (i == 0) first = std::move(a);
  }
  return first;
}

bool blank(const std::optional<std::string>& s) { return !s || util::trim_ws(*s).empty(); }

}  // namespace

// Two levels are unwrapped: an unreadable body, then a readable one without choices. Both are Http
// errors, with different texts.
std::expected<AssistantTurn, LlmError> parse_chat_answer(std::string_view body) {
  auto decoded = decode_chat(body);
  if (!decoded) return std::unexpected(LlmError::http(fmt::format("decode chat: {}", decoded.error())));
  if (!*decoded) return std::unexpected(LlmError::http("chat: empty choices"));
  WireAnswer& a = **decoded;
  // Missing content counts as empty text, as an answer made of tool calls may have none. Tags are
  // removed even when a separate reasoning field wins below.
  auto [content, think] = split_think_tags(a.content.value_or(std::string()));
  AssistantTurn turn;
  turn.content = std::move(content);
  // A field of white space only counts as absent, so it cannot hide reasoning found in the next
  // source.
  if (!blank(a.reasoning_content))
    turn.thinking = std::move(a.reasoning_content);
  else if (!blank(a.reasoning))
    turn.thinking = std::move(a.reasoning);
  else
    turn.thinking = std::move(think);
  turn.tool_calls = std::move(a.calls);
  turn.tool_calls_left_out = a.calls_left_out;
  return turn;
}

std::expected<AssistantTurn, LlmError> LlmClient::post_chat(const std::vector<ChatMessage>& messages,
                                                            bool with_tools) const {
  auto sent = send_chat(messages, false, with_tools);
  if (!sent) return std::unexpected(sent.error());
  HttpResponse& resp = *sent;
  if (!resp.success())
    return std::unexpected(
        LlmError::http(fmt::format("chat HTTP {}: {}", status_text(resp.status()), resp.text_lossy())));
  auto body = resp.read_all();
  // A stop can also arrive while the body is being read, after send_chat() has succeeded, so it is
  // tested again here.
  if (!body && body.error().kind == HttpError::Kind::Stopped) return std::unexpected(LlmError::cancelled());
  if (!body) return std::unexpected(LlmError::http(fmt::format("decode chat: {}", body.error().message)));
  return parse_chat_answer(*body);
}

// Sends at most two requests. The retry drops only the tools, and if it fails too, its own error
// is the one reported.
std::expected<AssistantTurn, LlmError> LlmClient::chat(const std::vector<ChatMessage>& messages) const {
  auto first = post_chat(messages, true);
  if (first) return first;
  // A cancelled request must not be sent again, and its error goes back unmapped.
  if (first.error().kind() == LlmError::Kind::Cancelled) return first;
  if (!should_retry_chat_without_tools(first.error()))
    return std::unexpected(map_chat_http_error(first.error(), *this));
  auto second = post_chat(messages, false);
  if (second) return second;
  return std::unexpected(map_chat_http_error(second.error(), *this));
}

}  // namespace llm
