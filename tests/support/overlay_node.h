// A scripted EasyTier node library for tests: hosts and instances whose
// state, events, node table and failures the test sets, recording what the
// outbound asked of them. Overlay addresses are loopback aliases
// (127.77.0.0/16): a dial inside the overlay is a real loopback connection
// to that address, and the own node's datagram sockets are bound to its
// own alias.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/easytier.h"

namespace zarvo::testing {

class TestEasyTierLibrary : public platform::easytier::Library {
 public:
  using Event = platform::easytier::Event;
  using NativeSocket = platform::easytier::NativeSocket;

  struct Made {
    std::string name, id, toml;
  };

  // The script; change it under Lock() while an outbound runs.
  struct Script {
    int failHosts = 0;  // NewHost refusals still to come
    bool events = true;  // instances report events, else only their end
    platform::easytier::NodeInfo self{"me", "127.77.0.1/16"};
    std::vector<platform::easytier::Route> routes;
    std::string assignId = "inst-1";  // the id of an instance made without one
  };

  std::unique_lock<std::mutex> Lock() const { return std::unique_lock(st_->mu); }
  Script& script() { return st_->script; }
  std::vector<Made> made() const {
    auto l = Lock();
    return st_->made;
  }
  std::vector<std::string> dials() const {
    auto l = Lock();
    return st_->dials;
  }
  int hostAttempts() const {
    auto l = Lock();
    return st_->hostAttempts;
  }
  // Waits until n instances were started.
  bool WaitStarted(size_t n) const {
    auto l = Lock();
    return st_->cv.wait_for(l, std::chrono::seconds(20), [&] { return st_->started >= n; });
  }
  bool WaitHostAttempts(int n) const {
    auto l = Lock();
    return st_->cv.wait_for(l, std::chrono::seconds(20), [&] { return st_->hostAttempts >= n; });
  }
  // Gives the running instance an event, or ends it.
  void Push(Event e) {
    auto l = Lock();
    st_->events.push_back(std::move(e));
    st_->cv.notify_all();
  }
  void EndInstance() {
    auto l = Lock();
    st_->ended = true;
    st_->cv.notify_all();
  }

  Result<void> Available() const override { return {}; }
  Result<std::shared_ptr<platform::easytier::Host>> NewHost(platform::easytier::HostServices services) override {
    auto l = Lock();
    ++st_->hostAttempts;
    st_->cv.notify_all();
    if (st_->script.failHosts > 0) {
      --st_->script.failHosts;
      return Fail(Error("test host refused"));
    }
    return std::shared_ptr<platform::easytier::Host>(std::make_shared<HostImpl>(st_, std::move(services)));
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable_any cv;
    Script script;
    std::vector<Made> made;
    std::vector<std::string> dials;
    std::deque<Event> events;
    int hostAttempts = 0;
    size_t started = 0;
    bool ended = false;
  };

  class InstanceImpl final : public platform::easytier::Instance {
   public:
    InstanceImpl(std::shared_ptr<State> st, std::string id) : st_(std::move(st)), id_(std::move(id)) {}
    std::string Id() const override { return id_; }
    Result<void> Start(std::stop_token) override {
      std::lock_guard l(st_->mu);
      running_ = true;
      st_->ended = false;
      ++st_->started;
      st_->cv.notify_all();
      return {};
    }
    bool Running() const override {
      std::lock_guard l(st_->mu);
      return running_ && !st_->ended && !closed_;
    }
    bool HasEvents() const override {
      std::lock_guard l(st_->mu);
      return st_->script.events;
    }
    std::optional<Event> NextEvent(std::stop_token stop) override {
      std::unique_lock l(st_->mu);
      st_->cv.wait(l, stop, [&] { return !st_->events.empty() || st_->ended || closed_; });
      if (st_->events.empty()) return std::nullopt;
      Event e = std::move(st_->events.front());
      st_->events.pop_front();
      return e;
    }
    Result<void> Wait(std::stop_token stop) override {
      std::unique_lock l(st_->mu);
      st_->cv.wait(l, stop, [&] { return st_->ended || closed_; });
      return Fail(Error("test instance ended"));
    }
    Result<std::vector<uint8_t>> ReceivePacket(std::stop_token stop) override {
      std::unique_lock l(st_->mu);
      st_->cv.wait(l, stop, [&] { return closed_; });
      return Fail(Error("use of closed network connection"));
    }
    Result<platform::easytier::NodeInfo> Info() const override {
      std::lock_guard l(st_->mu);
      return st_->script.self;
    }
    Result<std::vector<platform::easytier::Route>> Routes() const override {
      std::lock_guard l(st_->mu);
      return st_->script.routes;
    }
    Result<NativeSocket> DialTCP(std::string_view network, std::string_view address) override {
      {
        std::lock_guard l(st_->mu);
        st_->dials.push_back(std::string(network) + " " + std::string(address));
      }
      sockaddr_in sa{};
      if (!Parse(address, sa)) return Fail(Error("no route to overlay host " + std::string(address)));
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return Fail(Error("socket failed"));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return Fail(Error("connection refused"));
      }
      return NativeSocket(fd);
    }
    Result<NativeSocket> ListenUDP(std::string_view, std::string_view) override {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      {
        std::lock_guard l(st_->mu);
        std::string own = st_->script.self.ipv4.substr(0, st_->script.self.ipv4.find('/'));
        ::inet_pton(AF_INET, own.c_str(), &sa.sin_addr);
      }
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return Fail(Error("socket failed"));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return Fail(Error("bind failed"));
      }
      return NativeSocket(fd);
    }
    Result<void> Close() override {
      std::lock_guard l(st_->mu);
      closed_ = true;
      st_->cv.notify_all();
      return {};
    }

   private:
    // Only addresses of the overlay's alias range are reachable.
    static bool Parse(std::string_view address, sockaddr_in& sa) {
      const auto colon = address.rfind(':');
      if (colon == std::string_view::npos) return false;
      std::string host(address.substr(0, colon));
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(std::stoi(std::string(address.substr(colon + 1)))));
      return ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1 && host.starts_with("127.77.");
    }

    std::shared_ptr<State> st_;
    std::string id_;
    bool running_ = false;
    bool closed_ = false;
  };

  class HostImpl final : public platform::easytier::Host {
   public:
    HostImpl(std::shared_ptr<State> st, platform::easytier::HostServices s) : st_(std::move(st)), services_(std::move(s)) {}
    Result<std::shared_ptr<platform::easytier::Instance>> NewInstance(std::string name, std::string id,
                                                                      std::string toml) override {
      std::lock_guard l(st_->mu);
      st_->made.push_back({name, id, toml});
      if (id.empty()) id = st_->script.assignId;
      return std::shared_ptr<platform::easytier::Instance>(std::make_shared<InstanceImpl>(st_, std::move(id)));
    }
    Result<void> Close() override { return {}; }

   private:
    std::shared_ptr<State> st_;
    platform::easytier::HostServices services_;
  };

  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace zarvo::testing
