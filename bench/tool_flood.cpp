// varnholme-tool-flood [--calls N] [--rounds R] [--plain]: one agent-loop run against a loopback model
// that asks for N tool calls (default 50,000) in each of R answers (default 8), then answers plainly.
// The model server runs in a child process, so its own copies of the requests do not count here.
// Prints one JSON line: the turn's time, the largest and the total request body the model received,
// this process's peak resident memory and what stayed resident once the run had ended.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/assistant/agent_loop.hpp"
#include "llm/openai.hpp"
#include "llm/tests/fake_llm_server.hpp"
#include "util/json.hpp"

namespace {

using util::json;

long rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

long peak_rss_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The answer as the server sends it: one body, or events of 500 calls each.
fake::Script flood(bool streamed, std::size_t n) {
  std::vector<fake::ToolCallSpec> calls(n, fake::ToolCallSpec("list_volumes", R"({"why":"to see them all"})"));
  if (!streamed) return fake::completion({"", calls});
  const json all = fake::wire_calls(calls, true);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < n; at += 500) {
    const json part(all.begin() + static_cast<std::ptrdiff_t>(at),
                    all.begin() + static_cast<std::ptrdiff_t>(std::min(n, at + 500)));
    pieces.push_back("data: " + json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", part}}}}}}}.dump() + "\n\n");
  }
  pieces.push_back("data: [DONE]\n\n");
  return fake::sse(pieces);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t calls = 50'000;
  int rounds = 8;
  bool streamed = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--calls" && i + 1 < argc) {
      calls = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--plain") {
      streamed = false;
    } else {
      std::fprintf(stderr, "usage: varnholme-tool-flood [--calls N] [--rounds R] [--plain]\n");
      return 2;
    }
  }

  // The server child tells its port on `port_pipe`, waits for the word on `done_pipe`, then writes the
  // request sizes back.
  int port_pipe[2], done_pipe[2], sizes_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(done_pipe) != 0 || ::pipe(sizes_pipe) != 0) return 1;
  const std::string address = streamed ? "127.0.0.1" : "127.0.0.2";
  const pid_t server_pid = ::fork();
  if (server_pid < 0) return 1;
  if (server_pid == 0) {
    fake::Server server(address);
    for (int r = 0; r < rounds; ++r) server.then(flood(streamed, calls));
    server.then(fake::streamed({"Tamam."}));
    const int port = server.port();
    (void)!::write(port_pipe[1], &port, sizeof port);
    char c;
    (void)!::read(done_pipe[0], &c, 1);
    std::string sizes;
    for (const auto& r : server.requests()) sizes += std::to_string(r.body.size()) + "\n";
    (void)!::write(sizes_pipe[1], sizes.data(), sizes.size());
    ::close(sizes_pipe[1]);
    ::_exit(0);
  }
  ::close(sizes_pipe[1]);
  int port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;

  const long rss_before = rss_kb();
  std::size_t executed = 0;
  desktop::assistant::LoopCallbacks cb{[] { return false; }, [](llm::ChatLoopEvent) {},
                                       [&](const llm::ToolCall&) -> desktop::assistant::ToolResult {
                                         ++executed;
                                         return json::array({1, 2, 3});
                                       }};
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = false;
  {
    util::HttpOptions options;
    options.request_timeout = std::chrono::seconds(600);
    auto client = llm::LlmClient::create(
        llm::LlmConfig{"http://" + address + ":" + std::to_string(port) + "/v1", "", "qwen2.5:7b"}, options);
    if (!client) return 1;
    auto out = desktop::assistant::chat_loop(*client, {}, "framed question", cb);
    ok = out.has_value();
    if (!ok) std::fprintf(stderr, "turn failed: %s\n", out.error().text().c_str());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rss_after = rss_kb();

  (void)!::write(done_pipe[1], "d", 1);
  std::string sizes;
  char buf[4096];
  for (ssize_t n; (n = ::read(sizes_pipe[0], buf, sizeof buf)) > 0;) sizes.append(buf, static_cast<std::size_t>(n));
  ::waitpid(server_pid, nullptr, 0);
  std::size_t largest = 0, total = 0, requests = 0;
  for (std::size_t at = 0; at < sizes.size();) {
    const std::size_t end = sizes.find('\n', at);
    const std::size_t n = std::strtoull(sizes.c_str() + at, nullptr, 10);
    largest = std::max(largest, n);
    total += n;
    ++requests;
    at = end == std::string::npos ? sizes.size() : end + 1;
  }
  std::printf(
      "{\"ok\":%s,\"calls_per_answer\":%zu,\"rounds\":%d,\"streamed\":%s,\"seconds\":%.3f,\"requests\":%zu,"
      "\"largest_request_bytes\":%zu,\"total_request_bytes\":%zu,\"tools_run\":%zu,\"rss_before_kb\":%ld,"
      "\"peak_rss_kb\":%ld,\"rss_after_kb\":%ld}\n",
      ok ? "true" : "false", calls, rounds, streamed ? "true" : "false", seconds, requests, largest, total, executed,
      rss_before, peak_rss_kb(), rss_after);
  return ok ? 0 : 1;
}
