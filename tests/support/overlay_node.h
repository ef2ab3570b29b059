// Scripted EasyTier and tailnet node libraries for tests: hosts and instances whose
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

#include "lib/dnsmsg/msg.h"
#include "platform/easytier.h"
#include "platform/tailnet.h"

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

// An nginx server block serving root on port at each listen address
// ("127.77.0.2", "[::1]").
inline std::string NginxServerOn(uint16_t port, const std::string& root, const std::vector<std::string>& hosts) {
  std::string s = "server { ";
  for (const auto& h : hosts) s += "listen " + h + ":" + std::to_string(port) + "; ";
  return s + "root " + root + "; }";
}

// Binds a socket of addr's family to ip (port 0) and, for a stream with a
// remote, connects it; -1 on failure.
inline int BoundSocket(int type, const std::string& ip, const std::string& remoteHost, uint16_t remotePort) {
  const bool six = ip.find(':') != std::string::npos;
  int fd = ::socket(six ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len;
  auto fill = [&](const std::string& host, uint16_t port) {
    ss = {};
    if (six) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      len = sizeof *a;
      return ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    len = sizeof *a;
    return ::inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
  };
  if (!fill(ip, 0) || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      (!remoteHost.empty() &&
       (!fill(remoteHost, remotePort) || ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Tailnet DNS answers: an A record (TTL 30) for each name given, an empty
// success for anything else. The test node returns them raw.
inline std::function<std::vector<uint8_t>(const std::string&, const std::string&)> TailnetAnswers(
    std::vector<std::pair<std::string, std::string>> a) {
  return [a = std::move(a)](const std::string& name, const std::string& type) {
    dnsmsg::Msg m;
    m.response = true;
    m.question.push_back({name, dnsmsg::StringToType(type).value_or(dnsmsg::TypeNone)});
    for (const auto& [n, ip] : a)
      if (n == name && type == "A") m.answer.push_back(dnsmsg::RR::Make(name, 30, dnsmsg::A{*netip::ParseAddr(ip)}));
    return dnsmsg::Pack(m).value_or(std::vector<uint8_t>{});
  };
}

// A tailnet node library whose one node's state bus, preference edits,
// status and DNS answers the test scripts. The node's tailnet addresses are
// loopback addresses too.
class TestTailnetLibrary : public platform::tailnet::Library {
 public:
  using MaskedPrefs = platform::tailnet::MaskedPrefs;
  using State = platform::tailnet::State;
  using NativeSocket = platform::tailnet::NativeSocket;

  struct Script {
    std::optional<std::string> startError;
    std::string ipv4 = "127.78.0.1", ipv6 = "::1";
    platform::tailnet::Status status;
    // name and type name to a raw answer
    std::function<std::vector<uint8_t>(const std::string&, const std::string&)> dns;
  };
  struct Record {
    int nodes = 0, starts = 0, closes = 0, statusReads = 0;
    platform::tailnet::Settings settings;
    std::vector<MaskedPrefs> edits;
    std::vector<std::string> dials;  // "local -> remote"
    std::vector<std::string> queries;
  };

  std::unique_lock<std::mutex> Lock() const { return std::unique_lock(st_->mu); }
  Script& script() { return st_->script; }
  Record record() const {
    auto l = Lock();
    return st_->rec;
  }
  void PushState(std::optional<State> s) {
    auto l = Lock();
    st_->bus.push_back(s);
    st_->cv.notify_all();
  }
  bool WaitEdits(size_t n) const {
    auto l = Lock();
    return st_->cv.wait_for(l, std::chrono::seconds(20), [&] { return st_->rec.edits.size() >= n; });
  }
  bool WaitStarts(int n) const {
    auto l = Lock();
    return st_->cv.wait_for(l, std::chrono::seconds(20), [&] { return st_->rec.starts >= n; });
  }

  std::string Version() const override { return " 1.102.3\n"; }
  std::shared_ptr<platform::tailnet::Node> NewNode(platform::tailnet::Settings settings) override {
    auto l = Lock();
    ++st_->rec.nodes;
    st_->rec.settings = std::move(settings);
    return std::make_shared<NodeImpl>(st_);
  }
  Result<void> SetExitNode(MaskedPrefs& prefs, std::string_view ipOrName, const platform::tailnet::Status& status) const override {
    sockaddr_in6 probe6{};
    sockaddr_in probe4{};
    const std::string text(ipOrName);
    if (::inet_pton(AF_INET, text.c_str(), &probe4.sin_addr) == 1 ||
        ::inet_pton(AF_INET6, text.c_str(), &probe6.sin6_addr) == 1) {
      prefs.ExitNodeIP = text;
      return {};
    }
    for (const auto& p : status.peers)
      if (p.hostname == text) {
        prefs.ExitNodeID = p.id;
        return {};
      }
    return Fail(Error("invalid exit node " + text));
  }

 private:
  struct State_ {
    mutable std::mutex mu;
    std::condition_variable_any cv;
    Script script;
    Record rec;
    std::deque<std::optional<State>> bus;
    bool closed = false;
  };

  class WatcherImpl final : public platform::tailnet::Watcher {
   public:
    explicit WatcherImpl(std::shared_ptr<State_> st) : st_(std::move(st)) {}
    Result<platform::tailnet::Notify> Next(std::stop_token stop) override {
      std::unique_lock l(st_->mu);
      st_->cv.wait(l, stop, [&] { return !st_->bus.empty() || st_->closed || closed_; });
      if (st_->bus.empty()) return Fail(Error("watch closed"));
      platform::tailnet::Notify n{st_->bus.front()};
      st_->bus.pop_front();
      return n;
    }
    void Close() override {
      std::lock_guard l(st_->mu);
      closed_ = true;
      st_->cv.notify_all();
    }

   private:
    std::shared_ptr<State_> st_;
    bool closed_ = false;
  };

  class NodeImpl final : public platform::tailnet::Node {
   public:
    explicit NodeImpl(std::shared_ptr<State_> st) : st_(std::move(st)) {}
    Result<void> Start() override {
      std::lock_guard l(st_->mu);
      ++st_->rec.starts;
      st_->cv.notify_all();
      if (st_->script.startError) return Fail(Error(*st_->script.startError));
      return {};
    }
    Result<void> Close() override {
      std::lock_guard l(st_->mu);
      ++st_->rec.closes;
      st_->closed = true;
      st_->cv.notify_all();
      return {};
    }
    std::string IPv4() const override {
      std::lock_guard l(st_->mu);
      return st_->script.ipv4;
    }
    std::string IPv6() const override {
      std::lock_guard l(st_->mu);
      return st_->script.ipv6;
    }
    Result<NativeSocket> DialTCP(std::string_view local, std::string_view remote) override {
      {
        std::lock_guard l(st_->mu);
        st_->rec.dials.push_back(std::string(local) + " -> " + std::string(remote));
      }
      std::string r(remote);
      const auto colon = r.rfind(':');
      std::string host = r.substr(0, colon);
      if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
      int fd = BoundSocket(SOCK_STREAM, std::string(local), host, static_cast<uint16_t>(std::stoi(r.substr(colon + 1))));
      if (fd < 0) return Fail(Error("connection refused"));
      return NativeSocket(fd);
    }
    Result<NativeSocket> ListenUDP(std::string_view address) override {
      std::string a(address);
      std::string host = a.substr(0, a.rfind(':'));
      if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
      int fd = BoundSocket(SOCK_DGRAM, host, "", 0);
      if (fd < 0) return Fail(Error("bind failed"));
      return NativeSocket(fd);
    }
    Result<std::unique_ptr<platform::tailnet::Watcher>> WatchIPNBus(bool) override {
      return std::unique_ptr<platform::tailnet::Watcher>(std::make_unique<WatcherImpl>(st_));
    }
    Result<void> EditPrefs(const MaskedPrefs& prefs) override {
      std::lock_guard l(st_->mu);
      st_->rec.edits.push_back(prefs);
      st_->cv.notify_all();
      return {};
    }
    Result<platform::tailnet::Status> GetStatus() override {
      std::lock_guard l(st_->mu);
      ++st_->rec.statusReads;
      return st_->script.status;
    }
    Result<std::vector<uint8_t>> QueryDNS(std::string_view name, std::string_view type) override {
      std::function<std::vector<uint8_t>(const std::string&, const std::string&)> f;
      {
        std::lock_guard l(st_->mu);
        st_->rec.queries.push_back(std::string(name) + " " + std::string(type));
        f = st_->script.dns;
      }
      if (!f) return Fail(Error("no tailnet DNS"));
      return f(std::string(name), std::string(type));
    }

   private:
    std::shared_ptr<State_> st_;
  };

  std::shared_ptr<State_> st_ = std::make_shared<State_>();
};

}  // namespace zarvo::testing
