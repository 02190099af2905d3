// Child processes for the end-to-end tests: the signaling server and engine peers, with their
// output lines collected (and time-stamped) as they arrive.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vctest {

using Clock = std::chrono::steady_clock;

struct Line {
  Clock::time_point at;
  std::string text;
};

// A child process; stdout and stderr are read line by line into lines().
class Child {
 public:
  explicit Child(std::vector<std::string> argv) : argv_(std::move(argv)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      setpgid(0, 0);
      std::vector<char*> args;
      for (auto& a : argv_) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { readLoop(); });
  }
  Child(const Child&) = delete;
  ~Child() {
    kill(SIGKILL);
    wait();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }

  pid_t pid() const { return pid_; }
  bool allThreadsStopped() const {
    std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    bool any = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::ifstream st(e.path() / "stat");
      std::string line;
      std::getline(st, line);
      auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size()) return false;
      char state = line[close + 2];
      if (state != 'T' && state != 't') return false;
      any = true;
    }
    return any;
  }
  void kill(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  // Sends SIGSTOP and waits (up to 5 s) until every thread of the process has stopped: kill()
  // returns once the signal is queued, and a busy process may still send for a moment.
  bool freeze() {
    kill(SIGSTOP);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      if (allThreadsStopped()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // Waits for the process to end; its exit status, or -1 after the limit.
  int wait(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    if (exited_) return status_;
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = st;
        return st;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  std::vector<Line> lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  size_t count(const std::string& part) {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (auto& x : lines_)
      if (x.text.find(part) != std::string::npos) n++;
    return n;
  }
  // Waits until `part` has appeared at least n times (counting from line `from`); the line.
  std::optional<Line> waitFor(const std::string& part, std::chrono::milliseconds limit, size_t n = 1, size_t from = 0) {
    auto end = Clock::now() + limit;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        size_t seen = 0;
        for (size_t i = from; i < lines_.size(); i++) {
          if (lines_[i].text.find(part) != std::string::npos && ++seen == n) return lines_[i];
        }
      }
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  size_t size() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_.size();
  }
  std::string dump() {
    std::string s;
    for (auto& l : lines()) s += l.text + "\n";
    return s;
  }

 private:
  void readLoop() {
    std::string buf;
    char tmp[4096];
    for (;;) {
      ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, size_t(n));
      size_t p;
      while ((p = buf.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> l(mu_);
        lines_.push_back({Clock::now(), buf.substr(0, p)});
        buf.erase(0, p + 1);
      }
    }
  }

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::vector<Line> lines_;
};

inline std::string buildDir() {
  const char* b = std::getenv("VC_BUILD_DIR");
  return b ? b : ".";
}

// The signaling server as a child process on an ephemeral port of `host`.
class SignalServer {
 public:
  explicit SignalServer(std::vector<std::string> extra = {}, std::vector<std::string> prefix = {},
                        std::string host = "127.0.0.1") {
    std::vector<std::string> argv = prefix;
    argv.push_back(buildDir() + "/cmd/signaling-server/varnel-signal");
    argv.push_back("-listen");
    argv.push_back(host + ":0");
    for (auto& e : extra) argv.push_back(e);
    proc = std::make_unique<Child>(argv);
    auto l = proc->waitFor("(port ", std::chrono::milliseconds(10000));
    if (l) {
      std::smatch m;
      if (std::regex_search(l->text, m, std::regex(R"(\(port (\d+)\))"))) port = std::stoi(m[1]);
    }
    url = "http://" + host + ":" + std::to_string(port);
  }
  std::unique_ptr<Child> proc;
  int port = 0;
  std::string url;
};

// CPU time (user + system, seconds) a process has used so far.
inline double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Durations in log lines ("1.234s", "250ms", "1m2.5s") in milliseconds.
inline double durationMs(const std::string& t) {
  double total = 0;
  std::regex part(R"((\d+(?:\.\d+)?)(ms|µs|us|ns|h|m|s))");
  for (auto it = std::sregex_iterator(t.begin(), t.end(), part); it != std::sregex_iterator(); ++it) {
    double v = std::stod((*it)[1]);
    std::string u = (*it)[2];
    if (u == "h") total += v * 3600e3;
    else if (u == "m") total += v * 60e3;
    else if (u == "s") total += v * 1e3;
    else if (u == "ms") total += v;
    else if (u == "ns") total += v / 1e6;
    else total += v / 1e3;
  }
  return total;
}

}  // namespace vctest
