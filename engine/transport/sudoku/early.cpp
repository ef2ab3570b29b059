#include "engine/transport/sudoku/early.h"

#include <boost/asio/this_coro.hpp>

#include <cstring>

#include "engine/common/net/deadline/deadline.h"
#include "engine/common/text/encoding.h"
#include "engine/transport/sudoku/crypto/record.h"
#include "engine/transport/sudoku/obfs/httpmask/httpmask.h"
#include "engine/transport/sudoku/tunnel/client.h"
#include "lib/crypto/random.h"
#include "lib/crypto/x25519.h"

namespace zarvo::sudoku {

namespace {

using sudokucrypto::RecordConn;

constexpr int64_t kEarlyMaxSkew = 60;

std::chrono::system_clock::time_point NowOf(const WallClock& c) {
  return c ? c() : std::chrono::system_clock::now();
}

int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The in-memory stream under the layers that build and read first flights:
// it reads the given bytes, then the end; it keeps what is written.
class MemoryConn final : public net::Conn {
 public:
  MemoryConn(std::vector<uint8_t> in, net::Executor ex) : in_(std::move(in)), ex_(std::move(ex)) {}
  Task<Result<size_t>> Read(net::Bytes p) override {
    if (p.empty()) co_return size_t{0};
    if (pos_ >= in_.size()) co_return Fail(errs::EOF_());
    const size_t n = std::min(p.size(), in_.size() - pos_);
    std::memcpy(p.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(net::ConstBytes p) override {
    out_.insert(out_.end(), p.begin(), p.end());
    co_return p.size();
  }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  std::string LocalAddrString() const override { return "local"; }
  std::string RemoteAddrString() const override { return "remote"; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }
  const std::vector<uint8_t>& written() const { return out_; }

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  std::vector<uint8_t> out_;
  net::Executor ex_;
};

Result<std::shared_ptr<RecordConn>> ClientRecord(net::ConnPtr raw, const EarlyCodecConfig& cfg,
                                                 const TablePtr& t, std::vector<uint8_t> send,
                                                 std::vector<uint8_t> recv) {
  auto stack = BuildClientObfsConn(std::move(raw), t, cfg.PaddingMin, cfg.PaddingMax, cfg.EnablePureDownlink);
  return RecordConn::New(stack, cfg.AEAD, std::move(send), std::move(recv));
}

Result<std::shared_ptr<RecordConn>> ServerRecord(net::ConnPtr raw, const EarlyCodecConfig& cfg,
                                                 const TablePtr& t, std::vector<uint8_t> send,
                                                 std::vector<uint8_t> recv) {
  auto s =
      BuildServerObfsConn(std::move(raw), t, cfg.PaddingMin, cfg.PaddingMax, cfg.EnablePureDownlink, false);
  return RecordConn::New(s.stack, cfg.AEAD, std::move(send), std::move(recv));
}

Task<Result<std::shared_ptr<EarlyServerState>>> ForTable(EarlyCodecConfig cfg, const ReplayCheck& replay,
                                                         TablePtr table, const std::vector<TablePtr>& tables,
                                                         std::vector<uint8_t> payload, WallClock now) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto mem = std::make_shared<MemoryConn>(std::move(payload), ex);
  auto psk = DerivePSKDirectionalBases(cfg.PSK);
  auto rc = ServerRecord(mem, cfg, table, psk.s2c, psk.c2s);
  if (!rc) co_return Fail(rc.error());
  auto m = co_await ReadKIPMessage(*rc);
  if (!m) co_return Fail(m.error());
  if (m->Type != KIPTypeClientHello) co_return Fail(Errorf("unexpected handshake message: {}", m->Type));
  auto hello = DecodeKIPClientHelloPayload(m->Payload);
  if (!hello) co_return Fail(hello.error());
  const auto t = NowOf(now);
  const int64_t d = Seconds(t) - hello->Timestamp;
  if (d > kEarlyMaxSkew || d < -kEarlyMaxSkew) co_return Fail(Error("time skew/replay"));
  const std::string user = text::HexEncode(hello->UserHash);
  if (replay && !replay(user, t, hello->Nonce)) co_return Fail(Error("replay detected"));
  auto resolved = ResolveClientHelloTable(table, tables, &*hello);
  if (!resolved) co_return Fail(Errorf("resolve table hint failed: {}", resolved.error()));
  auto priv = crypto::X25519NewPrivateKey();
  auto pub = crypto::X25519PublicKey(priv);
  auto shared = X25519SharedSecret(&priv, hello->ClientPub);
  if (!shared) co_return Fail(Errorf("ecdh failed: {}", shared.error()));
  auto keys = DeriveSessionDirectionalBases(cfg.PSK, *shared, hello->Nonce);
  if (!keys) co_return Fail(Errorf("derive session keys failed: {}", keys.error()));
  KIPServerHello sh;
  sh.Nonce = hello->Nonce;
  sh.ServerPub = pub;
  sh.SelectedFeats = hello->Features & kKIPFeatures;
  auto out = std::make_shared<MemoryConn>(std::vector<uint8_t>{}, ex);
  auto wrc = ServerRecord(out, cfg, *resolved, psk.s2c, psk.c2s);
  if (!wrc) co_return Fail(Errorf("server early crypto setup failed: {}", wrc.error()));
  auto helloPayload = sh.EncodePayload();
  auto w = co_await WriteKIPMessage(*wrc, KIPTypeServerHello, std::move(helloPayload));
  if (!w) co_return Fail(Errorf("write early server hello failed: {}", w.error()));
  auto st = std::make_shared<EarlyServerState>();
  st->ResponsePayload = out->written();
  st->UserHash = user;
  st->cfg = std::move(cfg);
  st->table = *resolved;
  st->c2s = std::move(keys->c2s);
  st->s2c = std::move(keys->s2c);
  co_return st;
}

}  // namespace

Task<Result<std::shared_ptr<EarlyClientState>>> NewEarlyClientState(EarlyCodecConfig cfg, TablePtr table,
                                                                    uint32_t hint, bool sendHint,
                                                                    std::array<uint8_t, 8> userHash,
                                                                    uint32_t features, WallClock now) {
  if (!table) co_return Fail(Error("nil table"));
  auto st = std::make_shared<EarlyClientState>();
  st->ephemeral_ = crypto::X25519NewPrivateKey();
  if (auto r = crypto::RandomFill(st->nonce_); !r)
    co_return Fail(Errorf("nonce generate failed: {}", r.error()));
  KIPClientHello h;
  h.Timestamp = Seconds(NowOf(now));
  h.UserHash = userHash;
  h.Nonce = st->nonce_;
  h.ClientPub = crypto::X25519PublicKey(st->ephemeral_);
  h.Features = features;
  h.TableHint = hint;
  h.HasTableHint = sendHint;
  auto ex = co_await boost::asio::this_coro::executor;
  auto mem = std::make_shared<MemoryConn>(std::vector<uint8_t>{}, ex);
  auto psk = DerivePSKDirectionalBases(cfg.PSK);
  auto rc = ClientRecord(mem, cfg, table, psk.c2s, psk.s2c);
  if (!rc) co_return Fail(Errorf("client early crypto setup failed: {}", rc.error()));
  auto helloPayload = h.EncodePayload();
  auto w = co_await WriteKIPMessage(*rc, KIPTypeClientHello, std::move(helloPayload));
  if (!w) co_return Fail(Errorf("write early client hello failed: {}", w.error()));
  st->RequestPayload = mem->written();
  st->cfg_ = std::move(cfg);
  st->table_ = std::move(table);
  co_return st;
}

Task<Result<void>> EarlyClientState::ProcessResponse(std::vector<uint8_t> b) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto mem = std::make_shared<MemoryConn>(std::move(b), ex);
  auto psk = DerivePSKDirectionalBases(cfg_.PSK);
  auto rc = ClientRecord(mem, cfg_, table_, psk.c2s, psk.s2c);
  if (!rc) co_return Fail(Errorf("client early crypto setup failed: {}", rc.error()));
  auto m = co_await ReadKIPMessage(*rc);
  if (!m) co_return Fail(Errorf("read early server hello failed: {}", m.error()));
  if (m->Type != KIPTypeServerHello)
    co_return Fail(Errorf("unexpected early handshake message: {}", m->Type));
  auto sh = DecodeKIPServerHelloPayload(m->Payload);
  if (!sh) co_return Fail(Errorf("decode early server hello failed: {}", sh.error()));
  if (sh->Nonce != nonce_) co_return Fail(Error("early handshake nonce mismatch"));
  auto shared = X25519SharedSecret(&ephemeral_, sh->ServerPub);
  if (!shared) co_return Fail(Errorf("ecdh failed: {}", shared.error()));
  auto keys = DeriveSessionDirectionalBases(cfg_.PSK, *shared, nonce_);
  if (!keys) co_return Fail(Errorf("derive session keys failed: {}", keys.error()));
  c2s_ = std::move(keys->c2s);
  s2c_ = std::move(keys->s2c);
  responseSet_ = true;
  co_return Result<void>{};
}

Task<Result<net::ConnPtr>> EarlyClientState::WrapConn(net::ConnPtr c) {
  if (!responseSet_) co_return Fail(Error("early handshake not completed"));
  auto rc = ClientRecord(std::move(c), cfg_, table_, c2s_, s2c_);
  if (!rc) co_return Fail(Errorf("setup client session crypto failed: {}", rc.error()));
  co_return net::ConnPtr(*rc);
}

Task<Result<sudokutunnel::ClientEarlyHandshakePtr>> NewHTTPMaskClientEarlyHandshake(
    EarlyCodecConfig cfg, TablePtr table, uint32_t hint, bool sendHint, std::array<uint8_t, 8> userHash,
    uint32_t features) {
  auto st =
      co_await NewEarlyClientState(std::move(cfg), std::move(table), hint, sendHint, userHash, features);
  if (!st) co_return Fail(st.error());
  auto state = *st;
  auto h = std::make_shared<sudokutunnel::ClientEarlyHandshake>();
  h->RequestPayload = state->RequestPayload;
  h->HandleResponse = [state](std::vector<uint8_t> b) { return state->ProcessResponse(std::move(b)); };
  h->Ready = [state] { return state->Ready(); };
  h->WrapConn = [state](net::ConnPtr c) { return state->WrapConn(std::move(c)); };
  co_return h;
}

Task<Result<sudokutunnel::ClientEarlyHandshakePtr>> NewClientHTTPMaskEarlyHandshake(ProtocolConfig c) {
  auto pick = PickClientTable(c.Candidates());
  if (!pick) co_return Fail(pick.error());
  EarlyCodecConfig cfg{ClientAEADSeed(c.Key), c.AEADMethod, c.EnablePureDownlink, c.PaddingMin, c.PaddingMax};
  co_return co_await NewHTTPMaskClientEarlyHandshake(std::move(cfg), pick->table, pick->hint, pick->send,
                                                     KIPUserHashFromKey(c.Key), kKIPFeatures);
}

Task<Result<std::shared_ptr<EarlyServerState>>> ProcessEarlyClientPayload(EarlyCodecConfig cfg,
                                                                          ReplayCheck replay,
                                                                          std::vector<TablePtr> tables,
                                                                          std::vector<uint8_t> payload,
                                                                          WallClock now) {
  if (payload.empty()) co_return Fail(Error("empty early payload"));
  if (tables.empty()) co_return Fail(Error("no tables configured"));
  std::optional<Error> first;
  for (const auto& t : tables) {
    auto r = co_await ForTable(cfg, replay, t, tables, payload, now);
    if (r) co_return r;
    if (!first) first = r.error();
  }
  co_return Fail(*first);
}

Task<Result<net::ConnPtr>> EarlyServerState::WrapConn(net::ConnPtr c) const {
  auto rc = ServerRecord(std::move(c), cfg, table, s2c, c2s);
  if (!rc) co_return Fail(Errorf("setup server session crypto failed: {}", rc.error()));
  co_return net::ConnPtr(std::make_shared<EarlyHandshakeConn>(*rc, UserHash));
}

Task<Result<void>> EarlyHandshakeConn::CloseWrite() { return sudokutunnel::TryCloseWrite(conn_); }

std::optional<std::string> EarlyHandshakeUserHash(const net::Conn& c) {
  if (const auto* e = dynamic_cast<const EarlyHandshakeConn*>(&c)) return e->UserHash();
  return std::nullopt;
}

namespace {

// The server hook: the client's first flight checked against the process's
// replay guard, the server's first flight and the wrapping of the tunnel.
Task<Result<sudokutunnel::PreparedServerEarlyHandshake>> PrepareEarly(EarlyCodecConfig ec,
                                                                      std::vector<TablePtr> tables,
                                                                      std::shared_ptr<ReplayGuard> guard,
                                                                      WallClock now, std::vector<uint8_t> b) {
  ReplayCheck check;
  if (guard)
    check = [guard](const std::string& u, std::chrono::system_clock::time_point t,
                    const std::array<uint8_t, 16>& n) { return guard->Allow(u, t, n); };
  auto st = co_await ProcessEarlyClientPayload(std::move(ec), std::move(check), std::move(tables),
                                               std::move(b), now);
  if (!st) co_return Fail(st.error());
  auto state = *st;
  sudokutunnel::PreparedServerEarlyHandshake p;
  p.ResponsePayload = state->ResponsePayload;
  p.UserHash = state->UserHash;
  p.WrapConn = [state](net::ConnPtr c) { return state->WrapConn(std::move(c)); };
  co_return p;
}

}  // namespace

std::shared_ptr<HTTPMaskTunnelServer> HTTPMaskTunnelServer::New(const ProtocolConfig& cfg, bool passThrough,
                                                                std::shared_ptr<ReplayGuard> guard,
                                                                WallClock now) {
  auto s = std::make_shared<HTTPMaskTunnelServer>();
  s->cfg_ = cfg;
  const std::string mode = httpmask::NormalizeTunnelMode(cfg.HTTPMaskMode);
  if (cfg.DisableHTTPMask || mode == "legacy") return s;
  EarlyCodecConfig ec{ServerAEADSeed(cfg.Key), cfg.AEADMethod, cfg.EnablePureDownlink, cfg.PaddingMin,
                      cfg.PaddingMax};
  std::vector<TablePtr> tables = cfg.Candidates();
  sudokutunnel::TunnelServerEarlyHandshake hook;
  hook.Prepare = [ec, tables, guard, now](std::vector<uint8_t> b) {
    return PrepareEarly(ec, tables, guard, now, std::move(b));
  };
  sudokutunnel::TunnelServerOptions o;
  o.Mode = cfg.HTTPMaskMode;
  o.PathRoot = cfg.HTTPMaskPathRoot;
  o.AuthKey = ServerAEADSeed(cfg.Key);
  o.PassThroughOnReject = passThrough;
  o.EarlyHandshake = std::move(hook);
  if (now) o.Now = now;
  s->ts_ = sudokutunnel::TunnelServer::New(std::move(o));
  return s;
}

Task<Result<HTTPMaskTunnelServer::Outcome>> HTTPMaskTunnelServer::WrapConn(net::ConnPtr c) const {
  Outcome out;
  if (!c) {
    out.handled = true;
    co_return Fail(Error("nil conn"));
  }
  if (!ts_) {
    out.conn = c;
    out.cfg = cfg_;
    co_return out;
  }
  auto h = co_await ts_->HandleConn(c);
  if (!h) co_return Fail(h.error());
  switch (h->result) {
    case sudokutunnel::HandleResult::PassThrough:
      out.conn = h->conn;
      out.cfg = cfg_;
      break;
    case sudokutunnel::HandleResult::Tunnel: {
      ProtocolConfig t = cfg_;
      t.DisableHTTPMask = true;
      if (t.HandshakeTimeoutSeconds < 15) t.HandshakeTimeoutSeconds = 15;
      out.conn = h->conn;
      out.cfg = std::move(t);
      break;
    }
    default:
      out.handled = true;
      break;
  }
  co_return out;
}

Task<Result<net::ConnPtr>> DialHTTPMaskTunnel(async::Context ctx, std::string serverAddress,
                                              ProtocolConfig cfg, sudokutunnel::DialFunc dial,
                                              sudokutunnel::UpgradeFunc upgrade) {
  if (cfg.DisableHTTPMask) co_return Fail(Error("http mask is disabled"));
  const std::string mode = httpmask::NormalizeTunnelMode(cfg.HTTPMaskMode);
  if (mode == "legacy")
    co_return Fail(Errorf("http-mask-mode=\"{}\" does not use http tunnel", cfg.HTTPMaskMode));
  sudokutunnel::ClientEarlyHandshakePtr early;
  if (upgrade) {
    auto e = co_await NewClientHTTPMaskEarlyHandshake(cfg);
    if (!e) co_return Fail(e.error());
    early = *e;
  }
  sudokutunnel::TunnelDialOptions o;
  o.Mode = cfg.HTTPMaskMode;
  o.TLSEnabled = cfg.HTTPMaskTLSEnabled;
  o.HostOverride = cfg.HTTPMaskHost;
  o.PathRoot = cfg.HTTPMaskPathRoot;
  o.AuthKey = ClientAEADSeed(cfg.Key);
  o.EarlyHandshake = std::move(early);
  o.Upgrade = std::move(upgrade);
  o.DialContext = std::move(dial);
  co_return co_await sudokutunnel::DialTunnel(std::move(ctx), std::move(serverAddress), std::move(o));
}

}  // namespace zarvo::sudoku
