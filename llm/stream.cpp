#include "llm/stream.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "llm/openai.hpp"
#include "llm/strict_json.hpp"
#include "util/text.hpp"

namespace llm {

namespace {

struct ToolAcc {
  std::string id, name, arguments;
};

struct ToolDelta {
  std::uint64_t index = 0;
  std::optional<std::string> id, name, arguments;
};

// The tool calls of one streamed answer. A name may come in any piece of its call, and a call without
// one is dropped at the end, so the kept calls are counted by their names: at most kMaxToolCallsKept
// named calls, and as many more still waiting for a name, hold their pieces. A call named when the
// named ones are full is left out and counted once, however many of its pieces repeat the name; a call
// met when the waiting ones are full is read past, and counted once if it is named later.
class ToolCalls {
 public:
  void merge(const ToolDelta& td) {
    const bool named = td.name && !td.name->empty();
    auto slot = kept_.find(td.index);
    if (slot == kept_.end()) {
      if (auto gone = read_past_.find(td.index); gone != read_past_.end()) {
        if (named && !gone->second) leave_out(gone->second);
        return;
      }
      if (named ? named_ == kMaxToolCallsKept : waiting_ == kMaxToolCallsKept) {
        bool& counted = read_past_[td.index];
        if (named) leave_out(counted);
        return;
      }
      slot = kept_.emplace(td.index, ToolAcc{}).first;
      ++(named ? named_ : waiting_);
    } else if (named && slot->second.name.empty()) {
      --waiting_;
      if (named_ == kMaxToolCallsKept) {
        kept_.erase(slot);
        leave_out(read_past_[td.index]);
        return;
      }
      ++named_;
    }
    ToolAcc& acc = slot->second;
    if (td.id && !td.id->empty()) acc.id = *td.id;
    if (named) acc.name = *td.name;
    if (td.arguments) acc.arguments += *td.arguments;
  }

  // The named calls in ascending order of their index.
  std::vector<ToolCall> take() {
    std::vector<ToolCall> out;
    for (auto& [index, acc] : kept_) {
      if (acc.name.empty()) continue;
      ToolCall call;
      call.id = acc.id.empty() ? fmt::format("call_{}_{}", index, acc.name) : std::move(acc.id);
      call.name = std::move(acc.name);
      auto parsed = StrictDoc::parse(acc.arguments);
      call.arguments = parsed ? parsed->root() : json(std::move(acc.arguments));
      out.push_back(std::move(call));
    }
    return out;
  }

  // Named calls not kept; more than none only when kMaxToolCallsKept were kept.
  std::size_t left_out() const { return left_out_; }

 private:
  void leave_out(bool& counted) {
    if (counted) return;
    counted = true;
    ++left_out_;
  }

  std::map<std::uint64_t, ToolAcc> kept_;
  std::size_t named_ = 0, waiting_ = 0;
  // Indexes read past, each with whether it was counted as left out. Bounded by the answer body's cap.
  std::unordered_map<std::uint64_t, bool> read_past_;
  std::size_t left_out_ = 0;
};

struct Delta {
  std::optional<std::string> content, reasoning_content, reasoning;
  std::vector<ToolDelta> tool_calls;
};

// The first choice's delta, or nothing when the chunk has no choice.
using Chunk = std::optional<Delta>;

// Any failure makes the whole chunk unreadable; the reason is not reported.
std::optional<Chunk> decode_chunk(const StrictDoc& doc) {
  RecordReader top(doc, doc.root(), "", "StreamChunk");
  const json* choices = top.find("choices");
  if (!top.ok()) return std::nullopt;
  if (!choices) return Chunk{};
  if (!choices->is_array()) return std::nullopt;
  Chunk first;
  for (std::size_t i = 0; i < choices->size(); ++i) {
    RecordReader choice(doc, (*choices)[i], fmt::format("/choices/{}", i), "StreamChoice");
    const json* delta_value = choice.find("delta");
    if (!choice.ok()) return std::nullopt;
    Delta d;
    if (delta_value) {
      RecordReader delta(doc, *delta_value, choice.child_path("delta"), "StreamDeltaMsg");
      if (!delta.optional_text("content", d.content) ||
          !delta.optional_text("reasoning_content", d.reasoning_content) ||
          !delta.optional_text("reasoning", d.reasoning))
        return std::nullopt;
      const json* calls = delta.find("tool_calls");
      if (!delta.ok()) return std::nullopt;
      // Several servers send null for "no tool calls" in every delta.
      if (calls && !calls->is_null()) {
        if (!calls->is_array()) return std::nullopt;
        for (std::size_t k = 0; k < calls->size(); ++k) {
          RecordReader call(doc, (*calls)[k], fmt::format("{}/{}", delta.child_path("tool_calls"), k),
                            "StreamToolDelta");
          ToolDelta td;
          const json* index = call.find("index");
          if (!call.ok()) return std::nullopt;
          if (index) {
            if (!index->is_number_unsigned()) return std::nullopt;  // null, negative, fraction, exponent
            td.index = index->get<std::uint64_t>();
          }
          if (!call.optional_text("id", td.id)) return std::nullopt;
          const json* fn = call.find("function");
          if (!call.ok()) return std::nullopt;
          if (fn && !fn->is_null()) {
            RecordReader f(doc, *fn, call.child_path("function"), "StreamFnDelta");
            if (!f.optional_text("name", td.name) || !f.optional_text("arguments", td.arguments)) return std::nullopt;
          }
          d.tool_calls.push_back(std::move(td));
        }
      }
    }
    if (i == 0) first = std::move(d);
  }
  return first;
}

// A server that fails after the status line can only say so inside the stream; an error chunk that
// also carries choices is still an error, or the answer would end as a partial one reported as whole.
std::optional<std::string> stream_error(const StrictDoc& doc) {
  const json& root = doc.root();
  if (!root.is_object()) return std::nullopt;
  auto err = root.find("error");
  if (err == root.end() || err->is_null()) return std::nullopt;
  if (err->is_string()) return err->get<std::string>();
  if (err->is_object()) {
    auto msg = err->find("message");
    if (msg != err->end() && msg->is_string()) return msg->get<std::string>();
  }
  return util::dump(*err);
}

class LineReader {
 public:
  explicit LineReader(ByteSource& src) : src_(src) {}

  // false at the end of the body; the line keeps its line feed.
  std::expected<bool, std::string> next(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ == len_) {
        auto n = src_.read(buf_, sizeof buf_);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return !line.empty();
        pos_ = 0;
        len_ = *n;
      }
      const char* start = buf_ + pos_;
      const void* lf = std::memchr(start, '\n', len_ - pos_);
      const std::size_t take = lf ? static_cast<const char*>(lf) - start + 1 : len_ - pos_;
      if (line.size() + take > kMaxLineBytes)
        return std::unexpected(fmt::format("line longer than {} bytes", kMaxLineBytes));
      line.append(start, take);
      pos_ += take;
      if (lf) return true;
    }
  }

 private:
  ByteSource& src_;
  char buf_[kReadBufferBytes];
  std::size_t pos_ = 0, len_ = 0;
};

// Every event carries the whole text so far, so sending at a fixed rate of pieces costs the square
// of the answer's length. A text is sent again only once it has grown by an eighth since it was last
// sent (and not sooner than kProgressInterval after that), so the copies of one answer add up to at
// most about nine times its length however finely the server splits it; a short text is shown as it grows.
class ProgressThrottle {
 public:
  bool allows(const std::string& text) {
    if (text.size() <= kProgressShortText) return note(text);
    if (std::chrono::steady_clock::now() - last_time_ < kProgressInterval) return false;
    if (text.size() - last_size_ < last_size_ / kProgressGrowthDivisor) return false;
    return note(text);
  }

 private:
  bool note(const std::string& text) {
    last_size_ = text.size();
    last_time_ = std::chrono::steady_clock::now();
    return true;
  }
  std::size_t last_size_ = 0;
  std::chrono::steady_clock::time_point last_time_{};
};

}  // namespace

std::expected<AssistantTurn, LlmError> read_chat_sse(ByteSource& body, const EventSink& on_loop_event) {
  LineReader reader(body);
  std::string answer, reasoning, line;
  ToolCalls tools;
  ProgressThrottle answer_progress, reasoning_progress;

  for (;;) {
    auto more = reader.next(line);
    if (!more) return std::unexpected(LlmError::transport(fmt::format("stream read: {}", more.error())));
    if (!*more) break;
    if (!util::valid_utf8(line)) return std::unexpected(LlmError::transport("stream read: line is not valid UTF-8"));

    const std::string_view trimmed = util::trim_ws_end(line);
    if (trimmed.empty() || trimmed.size() < 5 || !trimmed.starts_with("data:")) continue;
    const std::string_view payload = util::trim_ws(trimmed.substr(5));
    if (payload.empty()) continue;
    if (payload == "[DONE]") break;

    auto doc = StrictDoc::parse(payload);
    if (!doc) continue;
    if (auto err = stream_error(*doc))
      return std::unexpected(LlmError::http(fmt::format("chat stream error: {}", *err)));
    auto chunk = decode_chunk(*doc);
    if (!chunk || !*chunk) continue;
    Delta& delta = **chunk;

    bool text_changed = false, reasoning_changed = false;
    if (delta.content && !delta.content->empty()) {
      answer += *delta.content;
      text_changed = true;
    }
    for (const auto* part : {&delta.reasoning_content, &delta.reasoning}) {
      if (*part && !(*part)->empty()) {
        reasoning += **part;
        reasoning_changed = true;
      }
    }
    for (const auto& td : delta.tool_calls) tools.merge(td);
    if (text_changed && answer_progress.allows(answer)) on_loop_event(ChatLoopEvent::text_so_far(answer));
    if (reasoning_changed && reasoning_progress.allows(reasoning))
      on_loop_event(ChatLoopEvent::thinking_so_far(reasoning));
  }

  if (!answer.empty()) on_loop_event(ChatLoopEvent::text_so_far(answer));
  if (!reasoning.empty()) on_loop_event(ChatLoopEvent::thinking_so_far(reasoning));

  auto [content, think] = split_think_tags(answer);
  AssistantTurn turn;
  turn.content = std::move(content);
  if (!util::trim_ws(reasoning).empty())
    turn.thinking = std::move(reasoning);
  else
    turn.thinking = std::move(think);
  turn.tool_calls = tools.take();
  turn.tool_calls_left_out = tools.left_out();
  return turn;
}

namespace {

class HttpBody final : public ByteSource {
 public:
  explicit HttpBody(HttpResponse& resp) : resp_(resp) {}
  std::expected<std::size_t, std::string> read(char* buf, std::size_t cap) override {
    auto n = resp_.read(buf, cap);
    if (!n) {
      stopped_ = n.error().kind == HttpError::Kind::Stopped;
      return std::unexpected(n.error().message);
    }
    return *n;
  }
  bool stopped() const { return stopped_; }

 private:
  HttpResponse& resp_;
  bool stopped_ = false;
};

}  // namespace

std::expected<AssistantTurn, LlmError> LlmClient::post_chat_streamed(const std::vector<ChatMessage>& messages,
                                                                     const EventSink& on_loop_event,
                                                                     bool with_tools) const {
  auto sent = send_chat(messages, true, with_tools);
  if (!sent) return std::unexpected(sent.error());
  HttpResponse& resp = *sent;
  if (!resp.success())
    return std::unexpected(
        LlmError::http(fmt::format("chat stream HTTP {}: {}", status_text(resp.status()), resp.text_lossy())));
  HttpBody body(resp);
  auto turn = read_chat_sse(body, on_loop_event);
  if (!turn && body.stopped()) return std::unexpected(LlmError::cancelled());
  return turn;
}

}  // namespace llm
