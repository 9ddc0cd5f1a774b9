#pragma once
// A real child process for the tests: started with posix_spawn, its standard output read line by
// line, killed (SIGKILL) and reaped if the test ends before it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace desktest {

// A child process with its standard output read line by line; killed if the test ends before it.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("posix_spawn " + args[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The next line it writes; empty when it ended first or after a generous guard.
  std::string line() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Whether something it wrote is there to be read now, without waiting.
  bool wrote_more() {
    pollfd p{out_, POLLIN, 0};
    return !buffer_.empty() || ::poll(&p, 1, 0) > 0;
  }

  pid_t pid() const { return pid_; }

  // Ends it at once, as a crash would.
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    wait();
  }

  // Its exit status; -1 when it did not end normally.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Another process that holds an flock on `path` (made when missing) for as long as it lives, and has
// written "held" once it does; killing it lets go of the lock, as a crash of an app process would.
inline Child flock_holder(const std::filesystem::path& path) {
  return Child({"/bin/sh", "-c", "exec 9>>\"$0\" && /usr/bin/flock 9 && echo held && exec sleep 600", path.string()});
}

}  // namespace desktest
