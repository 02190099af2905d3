// A real redis-server for tests and benchmarks: started on a free loopback port with a fresh
// directory, no persistence, stopped (and started again on the same port) on demand.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace vctest {

class RedisServer {
 public:
  static constexpr const char* kBinary = "/usr/bin/redis-server";

  RedisServer() {
    if (::access(kBinary, X_OK) != 0) throw std::runtime_error(std::string(kBinary) + " is missing (apt-get install redis-server)");
    char tmpl[] = "/tmp/vc-redis-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = a.local_endpoint().port();
    a.close();
    start();
  }
  ~RedisServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void start() {
    if (pid_ > 0) return;
    std::string port = std::to_string(port_);
    std::string log = dir_ + "/redis.log";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int fd = ::open("/dev/null", O_RDWR);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::execl(kBinary, kBinary, "--port", port.c_str(), "--bind", "127.0.0.1", "--dir", dir_.c_str(), "--save", "",
              "--appendonly", "no", "--daemonize", "no", "--logfile", log.c_str(), "--maxclients", "1000",
              (char*)nullptr);
      ::_exit(127);
    }
    // Ready once it answers PING (at most 10 s).
    for (int i = 0; i < 500; i++) {
      if (ping()) return;
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("redis-server exited at start; see " + log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("redis-server did not answer PING within 10 s");
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  // Freezes and thaws the server: connections stay open but nothing is answered.
  void pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  // One command in the inline protocol; the raw reply (first read), or "" when none.
  std::string command(const std::string& line) const {
    try {
      boost::asio::io_context ioc;
      boost::asio::ip::tcp::socket s(ioc);
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
      boost::asio::write(s, boost::asio::buffer(line + "\r\n"));
      std::string out;
      char buf[4096];
      // Bulk replies may come in pieces: read until the socket is quiet for a moment.
      s.non_blocking(false);
      timeval tv{0, 200000};
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // recv() itself, so that the receive time-out ends a wait (Asio would poll on).
      for (int i = 0; i < 100; i++) {
        ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, size_t(n));
        if (!out.empty() && (out[0] == '+' || out[0] == '-' || out[0] == ':') && out.ends_with("\r\n")) break;
        if (!out.empty() && out[0] == '$') {
          auto eol = out.find("\r\n");
          long len = eol == std::string::npos ? -2 : std::atol(out.c_str() + 1);
          if (len == -1 || (len >= 0 && out.size() >= eol + 2 + size_t(len) + 2)) break;
        }
      }
      return out;
    } catch (...) {
      return std::string();
    }
  }

  bool ping() const { return command("PING").rfind("+PONG", 0) == 0; }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vctest
