// A TCP peer on one loopback address for dial tests: answers every
// connection with one byte and closes it, or holds the address and port
// bound without listening so that connections to them are refused.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace zarvo::testing {

class LoopbackPeer {
 public:
  static std::optional<LoopbackPeer> Bind(const std::string& ip, uint16_t port, std::optional<char> answer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (answer && ::listen(fd, 16) != 0)) {
      ::close(fd);
      return std::nullopt;
    }
    LoopbackPeer p;
    p.fd_ = fd;
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    p.port_ = ntohs(sa.sin_port);
    p.answer_ = answer;
    return p;
  }
  void Start() {
    if (!answer_) return;
    int fd = fd_;
    char b = *answer_;
    accepted_ = std::make_shared<std::atomic<int>>(0);
    auto accepted = accepted_;
    thread_ = std::make_shared<std::thread>([fd, b, accepted] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        ++*accepted;
        (void)::write(c, &b, 1);
        ::close(c);
      }
    });
  }
  void Stop() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_) thread_->join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_ ? accepted_->load() : 0; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::optional<char> answer_;
  std::shared_ptr<std::atomic<int>> accepted_;
  std::shared_ptr<std::thread> thread_;
};

}  // namespace zarvo::testing
