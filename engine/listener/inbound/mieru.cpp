#include "engine/listener/inbound/mieru.h"

#include "engine/common/async/runtime.h"
#include "engine/common/text/format.h"
#include "engine/listener/shell/listener.h"
#include "engine/listener/sing_mieru/sing_mieru.h"
#include "engine/log/log.h"

namespace zarvo::linbound {

const structure::RecordInfo& MieruOption::Fields() {
  using S = MieruOption;
  static const structure::RecordInfo info(
      "MieruOption",
      {
          structure::Embed<&S::base>("BaseOption"),
          structure::Field<&S::Transport>("Transport", R"(inbound:"transport")"),
          structure::Field<&S::Users>("Users", R"(inbound:"users")"),
          structure::Field<&S::TrafficPattern>("TrafficPattern", R"(inbound:"traffic-pattern,omitempty")"),
          structure::Field<&S::UserHintIsMandatory>("UserHintIsMandatory",
                                                    R"(inbound:"user-hint-is-mandatory,omitempty")"),
          structure::Field<&S::TCPIdleTimeoutSecond>("TCPIdleTimeoutSecond",
                                                     R"(inbound:"tcp-idle-timeout,omitempty")"),
      });
  return info;
}

value::Mapping MieruOption::ToValue() const {
  auto m = base.ToValue();
  m.Set("Transport", Transport);
  value::Mapping users;
  for (const auto& [k, v] : Users) users.Set(k, v);
  m.Set("Users", users);
  m.Set("TrafficPattern", TrafficPattern);
  m.Set("UserHintIsMandatory", UserHintIsMandatory);
  m.Set("TCPIdleTimeoutSecond", TCPIdleTimeoutSecond);
  return m;
}

Result<void> validateMieruOption(const MieruOption& o) {
  if (o.Transport != "TCP" && o.Transport != "UDP") return Fail(Error("transport must be TCP or UDP"));
  if (o.Users.empty()) return Fail(Error("users is empty"));
  for (const auto& [name, password] : o.Users) {
    if (name.empty()) return Fail(Error("username is empty"));
    if (password.empty()) return Fail(Error("password is empty"));
  }
  if (!o.TrafficPattern.empty()) {
    auto p = mieru::DecodeTrafficPattern(o.TrafficPattern);
    if (!p) return Fail(text::Errorf("failed to decode traffic pattern %q: %w", o.TrafficPattern, p.error()));
    if (auto v = mieru::ValidateTrafficPattern(*p); !v)
      return Fail(text::Errorf("invalid traffic pattern %q: %w", o.TrafficPattern, v.error()));
  }
  if (o.TCPIdleTimeoutSecond != 0 && o.TCPIdleTimeoutSecond < 60)
    return Fail(Error("invalid TCP idle timeout: mininum supported value is 60"));
  return {};
}

Result<mieru::ServerConfig> buildMieruServerConfig(const MieruOption& o,
                                                   const utils::IntRanges<uint16_t>& ports) {
  if (auto v = validateMieruOption(o); !v)
    return Fail(text::Errorf("failed to validate mieru option: %w", v.error()));
  if (ports.Empty()) return Fail(Error("port is not set"));
  const auto protocol =
      o.Transport == "UDP" ? mieru::TransportProtocol::kUDP : mieru::TransportProtocol::kTCP;
  mieru::ServerConfig c;
  for (const auto& r : ports.Ranges()) {
    mieru::PortBinding b;
    b.protocol = protocol;
    if (r.start == r.end) {
      b.port = r.start;
    } else {
      b.portRange = text::Sprintf("%d-%d", r.start, r.end);
    }
    c.bindings.push_back(std::move(b));
  }
  for (const auto& [name, password] : o.Users) c.users.push_back({name, password});
  auto p = mieru::DecodeTrafficPattern(o.TrafficPattern);
  if (!p) return Fail(p.error());
  c.pattern = std::move(*p);
  c.userHintIsMandatory = o.UserHintIsMandatory;
  if (o.TCPIdleTimeoutSecond != 0) c.tcpIdleTimeout = std::to_string(o.TCPIdleTimeoutSecond) + "s";
  c.listenIP = o.base.Listen.empty() ? "0.0.0.0" : o.base.Listen;
  auto lc = o.base.ListenConfig();
  c.hold = shell::NewAuthHold(lc);
  c.listen = [lc](std::string address) { return shell::Listen(lc, std::move(address)); };
  c.listenPacket = [lc](std::string address) { return shell::ListenPacket(lc, std::move(address)); };
  return c;
}

Result<std::shared_ptr<Mieru>> Mieru::New(std::shared_ptr<MieruOption> opt) {
  auto b = Base::New(std::shared_ptr<BaseOption>(opt, &opt->base));
  if (!b) return Fail(b.error());
  auto cfg = buildMieruServerConfig(*opt, b->Ports());
  if (!cfg) return Fail(text::Errorf("failed to build mieru server config: %w", cfg.error()));
  auto server = std::make_shared<mieru::Server>();
  if (auto s = server->Store(std::move(*cfg)); !s)
    return Fail(text::Errorf("failed to store mieru server config: %w", s.error()));
  return std::shared_ptr<Mieru>(new Mieru(std::move(*b), opt, std::move(server)));
}

std::string Mieru::Address() const { return base_.RawAddress(); }

namespace {

async::Task<void> AcceptSessions(std::shared_ptr<mieru::Server> server, constant::TunnelPtr tunnel,
                                 inbound::Additions additions) {
  for (;;) {
    auto a = co_await server->Accept();
    if (!a) {
      if (!server->IsRunning()) co_return;
      continue;
    }
    const auto ex = a->conn->GetExecutor();
    async::Spawn(ex, sing_mieru::Handle(std::move(*a), tunnel, additions));
  }
}

}  // namespace

Result<void> Mieru::Listen(constant::TunnelPtr tunnel) {
  std::lock_guard lk(mu_);
  if (!server_->IsRunning()) {
    if (auto s = server_->Start(); !s)
      return Fail(text::Errorf("failed to start mieru server: %w", s.error()));
  }
  auto ex = server_->AcceptExecutor();
  if (ex) async::Spawn(*ex, AcceptSessions(server_, std::move(tunnel), base_.Option().Additions()));
  log::Infoln("Mieru[%s] proxy listening at: %s", Name(), Address());
  return {};
}

Result<void> Mieru::Close() {
  std::lock_guard lk(mu_);
  if (server_->IsRunning()) return server_->Stop();
  return {};
}

}  // namespace zarvo::linbound
