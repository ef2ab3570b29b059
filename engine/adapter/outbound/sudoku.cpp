#include "engine/adapter/outbound/sudoku.h"

#include "engine/common/net/context_guard.h"
#include "engine/common/net/packet/packet.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/transport/sudoku/early.h"
#include "engine/transport/sudoku/handshake.h"
#include "engine/transport/sudoku/kip.h"
#include "engine/transport/sudoku/obfs/httpmask/httpmask.h"
#include "engine/transport/sudoku/uot.h"

namespace zarvo::outbound {

const structure::RecordInfo& SudokuHTTPMaskOptions::Fields() {
  using S = SudokuHTTPMaskOptions;
  static const structure::RecordInfo info(
      "SudokuHTTPMaskOptions",
      {
          structure::Field<&S::Disable>("Disable", R"(proxy:"disable,omitempty")"),
          structure::Field<&S::Mode>("Mode", R"(proxy:"mode,omitempty")"),
          structure::Field<&S::TLS>("TLS", R"(proxy:"tls,omitempty")"),
          structure::Field<&S::Host>("Host", R"(proxy:"host,omitempty")"),
          structure::Field<&S::PathRoot>("PathRoot", R"(proxy:"path-root,omitempty")"),
          structure::Field<&S::Multiplex>("Multiplex", R"(proxy:"multiplex,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& SudokuOption::Fields() {
  using S = SudokuOption;
  static const structure::RecordInfo info(
      "SudokuOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port")"),
          structure::Field<&S::Key>("Key", R"(proxy:"key")"),
          structure::Field<&S::AEADMethod>("AEADMethod", R"(proxy:"aead-method,omitempty")"),
          structure::Field<&S::PaddingMin>("PaddingMin", R"(proxy:"padding-min,omitempty")"),
          structure::Field<&S::PaddingMax>("PaddingMax", R"(proxy:"padding-max,omitempty")"),
          structure::Field<&S::TableType>("TableType", R"(proxy:"table-type,omitempty")"),
          structure::Field<&S::EnablePureDownlink>("EnablePureDownlink",
                                                   R"(proxy:"enable-pure-downlink,omitempty")"),
          structure::Field<&S::HTTPMask>("HTTPMask", R"(proxy:"http-mask,omitempty")"),
          structure::Field<&S::HTTPMaskMode>("HTTPMaskMode", R"(proxy:"http-mask-mode,omitempty")"),
          structure::Field<&S::HTTPMaskTLS>("HTTPMaskTLS", R"(proxy:"http-mask-tls,omitempty")"),
          structure::Field<&S::HTTPMaskHost>("HTTPMaskHost", R"(proxy:"http-mask-host,omitempty")"),
          structure::Field<&S::PathRoot>("PathRoot", R"(proxy:"path-root,omitempty")"),
          structure::Field<&S::Multiplex>("Multiplex", R"(proxy:"multiplex,omitempty")"),
          structure::Field<&S::HTTPMaskMultiplex>("HTTPMaskMultiplex",
                                                  R"(proxy:"http-mask-multiplex,omitempty")"),
          structure::Field<&S::HTTPMaskOptions>("HTTPMaskOptions", R"(proxy:"httpmask,omitempty")"),
          structure::Field<&S::CustomTable>("CustomTable", R"(proxy:"custom-table,omitempty")"),
          structure::Field<&S::CustomTables>("CustomTables", R"(proxy:"custom-tables,omitempty")"),
      });
  return info;
}

namespace {

std::string TrimmedText(std::string_view s) { return std::string(text::TrimSpace(s)); }

bool TunnelMode(const sudoku::ProtocolConfig& c) {
  return !c.DisableHTTPMask && httpmask::NormalizeTunnelMode(c.HTTPMaskMode) != "legacy";
}

// The in-band client handshake on a tunnel that did not take the early one.
Task<Result<net::ConnPtr>> SudokuTunnelHandshake(net::ConnPtr c, sudoku::ProtocolConfig cfg) {
  auto hs = co_await sudoku::ClientHandshake(c, std::move(cfg));
  if (!hs) co_return Fail(hs.error());
  co_return net::ConnPtr(*hs);
}

}  // namespace

Sudoku::Sudoku(const BaseOption& base, SudokuOption option, sudoku::ProtocolConfig conf)
    : Base(base), option_(std::move(option)), baseConf_(std::move(conf)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& o) {
  if (o.Server.empty()) return Fail(Error("server is required"));
  if (o.Port <= 0 || o.Port > 65535) return Fail(text::Errorf("invalid port: %d", o.Port));
  if (o.Key.empty()) return Fail(Error("key is required"));
  auto tableType = sudoku::NormalizeTableType(o.TableType);
  if (!tableType) return Fail(tableType.error());

  int64_t pmin = o.PaddingMin.value_or(10), pmax = o.PaddingMax.value_or(30);
  if (!o.PaddingMin && o.PaddingMax && *o.PaddingMax < 10) pmin = *o.PaddingMax;
  if (o.PaddingMin && !o.PaddingMax && *o.PaddingMin > 30) pmax = *o.PaddingMin;

  bool maskOff = o.HTTPMask ? !*o.HTTPMask : false;
  std::string mode = o.HTTPMaskMode.empty() ? "legacy" : o.HTTPMaskMode;
  bool tls = o.HTTPMaskTLS;
  std::string host = o.HTTPMaskHost;
  std::string root = TrimmedText(o.PathRoot);
  std::string multiplex = "off";
  if (auto m = TrimmedText(o.HTTPMaskMultiplex); !m.empty()) {
    multiplex = m;
  } else if (auto m2 = TrimmedText(o.Multiplex); !m2.empty()) {
    multiplex = m2;
  }
  if (const auto& h = o.HTTPMaskOptions) {
    maskOff = h->Disable;
    tls = h->TLS;
    host = h->Host;
    if (auto r = TrimmedText(h->PathRoot); !r.empty()) root = r;
    if (auto m = TrimmedText(h->Multiplex); !m.empty()) multiplex = m;
    if (!h->Mode.empty()) mode = h->Mode;
  }

  sudoku::ProtocolConfig c;
  c.ServerAddress = netip::JoinHostPort(o.Server, std::to_string(o.Port));
  c.Key = o.Key;
  c.AEADMethod = "chacha20-poly1305";
  c.PaddingMin = pmin;
  c.PaddingMax = pmax;
  c.EnablePureDownlink = o.EnablePureDownlink.value_or(true);
  c.HandshakeTimeoutSeconds = 5;
  c.DisableHTTPMask = maskOff;
  c.HTTPMaskMode = mode;
  c.HTTPMaskTLSEnabled = tls;
  c.HTTPMaskHost = host;
  c.HTTPMaskPathRoot = root;
  c.Multiplex = multiplex;

  auto tables = sudoku::NewTablesWithCustomPatterns(sudoku::ClientAEADSeed(o.Key), *tableType, o.CustomTable,
                                                    o.CustomTables);
  if (!tables) return Fail(text::Errorf("build table(s) failed: %w", tables.error()));
  if (tables->size() == 1) {
    c.Table = tables->front();
  } else {
    c.Tables = std::move(*tables);
  }
  if (!o.AEADMethod.empty()) c.AEADMethod = o.AEADMethod;
  if (auto v = c.Validate(); !v) return Fail(v.error());

  const BaseOption b = NewBaseOption(o.Name, c.ServerAddress, constant::AdapterType::Sudoku, true, o.Basic);
  auto s = std::make_shared<Sudoku>(b, o, std::move(c));
  if (s->baseConf_.MultiplexMode() == "on") {
    std::weak_ptr<Sudoku> weak = s;
    auto d = sudokumuxdial::MultiplexDialer::New(
        [weak](Context ctx) { return Sudoku::MuxBaseDial(weak, std::move(ctx)); });
    if (!d) return Fail(d.error());
    s->muxDialer_ = std::move(*d);
  }
  return s;
}

Task<Result<net::ConnPtr>> Sudoku::MuxBaseDial(std::weak_ptr<Sudoku> self, Context ctx) {
  auto s = self.lock();
  if (!s) co_return Fail(errs::Closed());
  sudoku::ProtocolConfig cfg = s->baseConf_;
  co_return co_await s->dialAndHandshake(std::move(ctx), std::move(cfg));
}

Result<void> Sudoku::Close() {
  if (muxDialer_) muxDialer_->Close();
  resetHTTPMaskClient();
  return {};
}

sudokutunnel::DialFunc Sudoku::TunnelDial() {
  // Every connection of the tunnel goes through the outbound's dialer
  // ("dialer-proxy", interface, routing mark); nothing else chooses a route.
  constant::DialerPtr d = dialer_;
  return [d](Context ctx, std::string network, std::string address) {
    return d->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
}

Result<sudokutunnel::TunnelClientPtr> Sudoku::getOrCreateHTTPMaskClient(const sudoku::ProtocolConfig& cfg) {
  const std::string key = cfg.ServerAddress + "|" + (cfg.HTTPMaskTLSEnabled ? "true" : "false") + "|" +
                          std::string(text::TrimSpace(cfg.HTTPMaskHost));
  {
    std::lock_guard lk(httpMaskMu_);
    if (httpMaskClient_ && httpMaskKey_ == key) return httpMaskClient_;
  }
  auto fresh = sudokutunnel::TunnelClient::New(cfg.ServerAddress, cfg.HTTPMaskTLSEnabled, cfg.HTTPMaskHost,
                                               TunnelDial(), sudokutunnel::kDefaultMaxIdle);
  if (!fresh) return Fail(fresh.error());
  sudokutunnel::TunnelClientPtr old;
  {
    std::lock_guard lk(httpMaskMu_);
    if (httpMaskClient_ && httpMaskKey_ == key) {
      (*fresh)->CloseIdleConnections();
      return httpMaskClient_;
    }
    old = std::exchange(httpMaskClient_, *fresh);
    httpMaskKey_ = key;
  }
  if (old) old->CloseIdleConnections();
  return *fresh;
}

void Sudoku::resetHTTPMaskClient() {
  sudokutunnel::TunnelClientPtr old;
  {
    std::lock_guard lk(httpMaskMu_);
    old = std::move(httpMaskClient_);
    httpMaskKey_.clear();
  }
  if (old) old->CloseIdleConnections();
}

Result<sudoku::ProtocolConfig> Sudoku::buildConfig(const constant::Metadata& m) const {
  if (m.DstPort == 0 || (m.Host.empty() && !m.DstIP.IsValid()))
    return Fail(Error("invalid metadata for sudoku outbound"));
  sudoku::ProtocolConfig c = baseConf_;
  c.TargetAddress = m.RemoteAddress();
  if (auto v = c.ValidateClient(); !v) return Fail(v.error());
  return c;
}

Task<Result<net::ConnPtr>> Sudoku::dialAndHandshake(Context ctx, sudoku::ProtocolConfig cfg) {
  // Inside a tunnel no legacy header is written.
  sudoku::ProtocolConfig hsCfg = cfg;
  const bool tunnel = TunnelMode(cfg);
  if (tunnel) hsCfg.DisableHTTPMask = true;
  sudokutunnel::UpgradeFunc upgrade = [hsCfg](net::ConnPtr c) {
    return SudokuTunnelHandshake(std::move(c), hsCfg);
  };
  net::ConnPtr c;
  bool handshaken = false;
  if (tunnel) {
    const std::string mode = text::AsciiToLower(text::TrimSpace(cfg.HTTPMaskMode));
    if (cfg.MultiplexMode() == "auto" && mode != "ws") {
      if (auto client = getOrCreateHTTPMaskClient(cfg)) {
        sudokutunnel::TunnelDialOptions o;
        o.Mode = cfg.HTTPMaskMode;
        o.TLSEnabled = cfg.HTTPMaskTLSEnabled;
        o.HostOverride = cfg.HTTPMaskHost;
        o.PathRoot = cfg.HTTPMaskPathRoot;
        o.AuthKey = sudoku::ClientAEADSeed(cfg.Key);
        o.Upgrade = upgrade;
        o.DialContext = TunnelDial();
        auto t = co_await (*client)->DialTunnel(ctx, std::move(o));
        if (!t) {
          resetHTTPMaskClient();
          co_return Fail(text::Errorf("%s connect error: %w", addr_, t.error()));
        }
        c = *t;
      }
    }
    if (!c) {
      auto op = sudoku::DialHTTPMaskTunnel(ctx, cfg.ServerAddress, cfg, TunnelDial(), upgrade);
      auto t = co_await std::move(op);
      if (!t) co_return Fail(text::Errorf("%s connect error: %w", addr_, t.error()));
      c = *t;
    }
    handshaken = true;
  } else {
    std::string network = "tcp";
    std::string address = addr_;
    auto raw = co_await dialer_->DialContext(ctx, std::move(network), std::move(address));
    if (!raw) co_return Fail(text::Errorf("%s connect error: %w", addr_, raw.error()));
    c = *raw;
  }
  std::optional<net::ContextGuard> guard;
  if (ctx.Cancellable()) guard.emplace(net::SetupContextForConn(ctx, c));
  Result<net::ConnPtr> out = c;
  if (!handshaken) {
    auto hs = co_await sudoku::ClientHandshake(c, std::move(hsCfg));
    out = hs ? Result<net::ConnPtr>(*hs) : Result<net::ConnPtr>(Fail(hs.error()));
  }
  if (guard) (*guard)(&out);
  if (!out) c->Close();
  co_return out;
}

Task<Result<constant::ConnPtr>> Sudoku::DialContext(Context ctx, MetadataPtr metadata) {
  auto cfg = buildConfig(*metadata);
  if (!cfg) co_return Fail(cfg.error());
  if (baseConf_.MultiplexMode() == "on") {
    if (!muxDialer_) co_return Fail(Error("multiplex dialer is unavailable"));
    auto st = co_await muxDialer_->Dial(ctx, cfg->TargetAddress);
    if (!st) co_return Fail(st.error());
    co_return NewConn(std::move(*st), *this);
  }
  std::vector<uint8_t> addr;
  if (auto a = sudoku::AppendAddress(addr, cfg->TargetAddress); !a)
    co_return Fail(text::Errorf("encode target address failed: %w", a.error()));
  auto c = co_await dialAndHandshake(ctx, std::move(*cfg));
  if (!c) co_return Fail(c.error());
  // The flow's bytes follow the open message at once: no reply is awaited.
  auto w = co_await sudoku::WriteKIPMessage(*c, sudoku::KIPTypeOpenTCP, std::move(addr));
  if (!w) {
    (*c)->Close();
    co_return Fail(text::Errorf("send target address failed: %w", w.error()));
  }
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Sudoku::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  auto cfg = buildConfig(*metadata);
  if (!cfg) co_return Fail(cfg.error());
  auto c = co_await dialAndHandshake(ctx, std::move(*cfg));
  if (!c) co_return Fail(c.error());
  std::vector<uint8_t> empty;
  auto w = co_await sudoku::WriteKIPMessage(*c, sudoku::KIPTypeStartUoT, std::move(empty));
  if (!w) {
    (*c)->Close();
    co_return Fail(text::Errorf("start uot failed: %w", w.error()));
  }
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  auto pc = std::make_shared<sudoku::UoTPacketConn>(std::move(*c));
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), *this, std::move(self));
}

}  // namespace zarvo::outbound
