#include "core-adapter/runtime/local_listeners.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <system_error>
#include <variant>

#include "core-adapter/logs/core_log.h"
#include "core-adapter/protocol/api_error.h"
#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/conn.h"
#include "engine/listener/http/http.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/listener/socks/socks.h"

namespace zarvo::coreadapter::runtime {

namespace {

// The port table of the checks: name, value, whether it carries UDP.
struct PortRow {
  std::string_view name;
  int64_t port;
  bool udp;
};

std::vector<PortRow> portTable(const settings::PortSettings& p) {
  return {{"mixed", p.Mixed, true},
          {"http", p.HTTP, false},
          {"socks", p.Socks, true},
          {"redir", p.Redir, false},
          {"tproxy", p.TProxy, true}};
}

bool contains(const std::vector<int64_t>& v, int64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

bool hasCode(const Error& err, std::errc cond) { return Is(err, cond); }

// Windows reports these by its own socket codes; the system category maps
// them to the portable conditions, so one test serves both systems.
bool addressInUse(const Error& err) { return hasCode(err, std::errc::address_in_use); }
bool accessDenied(const Error& err) {
  return hasCode(err, std::errc::permission_denied) || hasCode(err, std::errc::operation_not_permitted);
}
bool addressNotLocal(const Error& err) { return hasCode(err, std::errc::address_not_available); }

Result<void> bindTCP(std::string_view addr) {
  inbound::ListenConfig lc;
  auto l = lc.ListenNow("tcp", addr);
  if (!l) return Fail(l.error());
  (*l)->Close();
  return {};
}

Result<void> bindUDP(std::string_view addr) {
  inbound::ListenConfig lc;
  auto u = lc.ListenPacketNow("udp", addr);
  if (!u) return Fail(u.error());
  (*u)->Close();
  return {};
}

std::mutex& hookMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view, std::string_view)>& hookSlot() {
  static std::function<void(std::string_view, std::string_view)> hook;
  return hook;
}

void beforeListen(std::string_view kind, std::string_view addr) {
  std::function<void(std::string_view, std::string_view)> hook;
  {
    std::lock_guard lk(hookMu());
    hook = hookSlot();
  }
  if (hook) hook(kind, addr);
}

}  // namespace

std::string localListenHost(bool allowLAN) { return allowLAN ? "0.0.0.0" : "127.0.0.1"; }

std::string joinHostPort(std::string_view host, int64_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out + ":" + std::to_string(port);
}

Error listenerFailure(logs::CoreLog& log, std::string_view code, std::string_view label, const Error& err) {
  const std::string l(label);
  log.appendLog("error", l + "监听失败：" + err.Text());
  if (addressInUse(err))
    return protocol::NewAPIError("PORT_IN_USE", l + " 已被占用，请更换端口或关闭占用它的程序。", true);
  if (accessDenied(err))
    return protocol::NewAPIError(std::string(code), "系统拒绝监听" + l + "，请检查端口权限或更换端口。",
                                 true);
  if (addressNotLocal(err))
    return protocol::NewAPIError(std::string(code), "无法监听" + l + "，请检查监听地址是否属于本机。", true);
  return protocol::NewAPIError(std::string(code), "无法监听" + l + "，请检查监听设置后重试。", true);
}

Result<int64_t> probeListenPort(std::string_view host, int64_t port) {
  inbound::ListenConfig lc;
  auto tcp = lc.ListenNow("tcp", joinHostPort(host, port));
  if (!tcp) return Fail(tcp.error());
  const int64_t bound = (*tcp)->Addr().port();
  auto udp = lc.ListenPacketNow("udp", joinHostPort(host, bound));
  if (!udp) {
    (*tcp)->Close();
    return Fail(udp.error());
  }
  (*udp)->Close();
  (*tcp)->Close();
  return bound;
}

Result<int64_t> chooseListenPort(std::string_view host, int64_t port, bool fallback, const PortDraw& draw) {
  auto first = probeListenPort(host, port);
  if (first) return port;
  if (!fallback && port != 0) return Fail(first.error());
  Error last = first.error();
  if (port != 0) {
    auto any = probeListenPort(host, 0);
    if (any) return *any;
    last = any.error();
  }
  PortDraw pick = draw;
  if (!pick) {
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    pick = [gen] { return std::uniform_int_distribution<int64_t>(49152, 65535)(*gen); };
  }
  for (int i = 0; i < 32; ++i) {
    const int64_t candidate = pick();
    auto r = probeListenPort(host, candidate);
    if (r) return candidate;
    last = r.error();
  }
  return Fail(Error::Wrapping("没有找到同时可用的 TCP/UDP 监听端口：" + last.Text(), {last}));
}

HeldPorts heldPorts(const settings::PortSettings& running) {
  HeldPorts held;
  for (const auto& row : portTable(running)) {
    if (row.port <= 0) continue;
    held.tcp.push_back(row.port);
    if (row.udp) held.udp.push_back(row.port);
  }
  return held;
}

Result<void> preflightPorts(logs::CoreLog& log, const settings::PortSettings& ports, std::string_view host,
                            const HeldPorts& held) {
  if (auto r = settings::validatePorts(ports); !r) return r;
  for (const auto& row : portTable(ports)) {
    if (row.port == 0) continue;
    const std::string addr = joinHostPort(host, row.port);
    if (!contains(held.tcp, row.port)) {
      if (auto r = bindTCP(addr); !r)
        return Fail(listenerFailure(log, "PORT_IN_USE",
                                    std::string(row.name) + " 端口 " + std::to_string(row.port), r.error()));
    }
    if (row.udp && !contains(held.udp, row.port)) {
      if (auto r = bindUDP(addr); !r)
        return Fail(listenerFailure(log, "PORT_IN_USE",
                                    std::string(row.name) + " UDP 端口 " + std::to_string(row.port), r.error()));
    }
  }
  return {};
}

struct LocalListeners::Item {
  std::variant<shell::ListenerPtr, socks::UDPListenerPtr> l;
  void Close() {
    std::visit([](auto& p) { (void)p->Close(); }, l);
  }
  std::string Address() const {
    return std::visit([](const auto& p) { return p->Address(); }, l);
  }
};

LocalListeners::LocalListeners() = default;
LocalListeners::~LocalListeners() { Close(); }
LocalListeners::LocalListeners(LocalListeners&&) noexcept = default;
LocalListeners& LocalListeners::operator=(LocalListeners&& o) noexcept {
  if (this != &o) {
    Close();
    items_ = std::move(o.items_);
  }
  return *this;
}

void LocalListeners::Close() {
  for (auto& it : items_) it->Close();
  items_.clear();
}

bool LocalListeners::Empty() const { return items_.empty(); }

std::vector<std::string> LocalListeners::Addresses() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& it : items_) out.push_back(it->Address());
  return out;
}

void setBeforeLocalListen(std::function<void(std::string_view kind, std::string_view addr)> hook) {
  std::lock_guard lk(hookMu());
  hookSlot() = std::move(hook);
}

Result<LocalListeners> startLocalListeners(logs::CoreLog& log, const settings::PortSettings& ports,
                                           bool allowLAN, std::shared_ptr<constant::Tunnel> tunnel) {
  const std::string host = localListenHost(allowLAN);
  LocalListeners out;
  std::string failedAddr;
  std::optional<Error> failure;
  auto open = [&](std::string_view kind, int64_t port, auto make) {
    if (failure || port == 0) return;
    const std::string addr = joinHostPort(host, port);
    beforeListen(kind, addr);
    auto l = make(addr);
    if (!l) {
      failure = l.error();
      failedAddr = addr;
      return;
    }
    out.items_.push_back(std::make_unique<LocalListeners::Item>(LocalListeners::Item{*l}));
  };
  auto mixedTCP = [&](const std::string& a) { return mixed::New(a, tunnel, {}); };
  auto httpTCP = [&](const std::string& a) { return lhttp::New(a, tunnel, {}); };
  auto socksTCP = [&](const std::string& a) { return socks::New(a, tunnel, {}); };
  auto socksUDP = [&](const std::string& a) { return socks::NewUDP(a, tunnel, {}); };
  open("mixed", ports.Mixed, mixedTCP);
  open("mixed-udp", ports.Mixed, socksUDP);
  open("http", ports.HTTP, httpTCP);
  open("socks", ports.Socks, socksTCP);
  open("socks-udp", ports.Socks, socksUDP);
  if (!failure && (ports.Redir != 0 || ports.TProxy != 0))
    failure =
        protocol::NewAPIError("UNSUPPORTED_CAPABILITY", "此平台不支持 redir/tproxy 透明代理端口", false);
  if (!failure) return out;
  out.Close();
  if (const protocol::APIError* api = protocol::AsAPIError(*failure))
    return Fail(protocol::NewAPIError("LISTEN_FAILED", api->message, true));
  const std::string label = failure->Code() ? "本地代理地址 " + failedAddr : "本地代理端口";
  return Fail(listenerFailure(log, "LISTEN_FAILED", label, *failure));
}

}  // namespace zarvo::coreadapter::runtime
