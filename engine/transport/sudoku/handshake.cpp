#include "engine/transport/sudoku/handshake.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/common/net/deadline/deadline.h"
#include "engine/common/text/encoding.h"
#include "engine/transport/sudoku/early.h"
#include "engine/transport/sudoku/obfs/httpmask/httpmask.h"
#include "lib/crypto/random.h"
#include "lib/crypto/x25519.h"

namespace zarvo::sudoku {

namespace {

using sudokucrypto::RecordConn;
using sudokuobfs::StreamWriterPtr;

constexpr int64_t kMaxSkewSeconds = 60;
constexpr size_t kMaxProbeBytes = 65536;
constexpr size_t kMaxCandidates = 255;

std::chrono::system_clock::time_point Now(const WallClock& c) {
  return c ? c() : std::chrono::system_clock::now();
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool SkewOK(int64_t stamp, std::chrono::system_clock::time_point now) {
  int64_t d = UnixSeconds(now) - stamp;
  return d <= kMaxSkewSeconds && d >= -kMaxSkewSeconds;
}

TablePtr DownTable(const TablePtr& t) {
  auto o = t->Opposite();
  return o ? o : t;
}

Error Suspicious(Error cause, std::shared_ptr<SuspiciousConn> c) {
  std::string text = cause.Text();
  return Error::WithPayload(std::move(text), SuspiciousError{std::move(c)}, {std::move(cause)});
}

// Serves fixed bytes, then the end of the stream; writes fail.
class ReadOnlyConn final : public net::Conn {
 public:
  ReadOnlyConn(std::vector<uint8_t> b, net::Executor ex) : b_(std::move(b)), ex_(std::move(ex)) {}
  Task<Result<size_t>> Read(net::Bytes p) override {
    if (p.empty()) co_return 0;
    if (pos_ >= b_.size()) co_return Fail(errs::EOF_());
    size_t n = std::min(p.size(), b_.size() - pos_);
    std::memcpy(p.data(), b_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(net::ConstBytes) override { co_return Fail(net::deadline::ErrClosedPipe()); }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

 private:
  std::vector<uint8_t> b_;
  size_t pos_ = 0;
  net::Executor ex_;
};

// The probe bytes first, then the raw connection.
class PreBufferedConn final : public net::ConnWrapper {
 public:
  PreBufferedConn(net::ConnPtr raw, std::vector<uint8_t> buf)
      : ConnWrapper(std::move(raw)), buf_(std::move(buf)) {}
  Task<Result<size_t>> Read(net::Bytes p) override {
    if (p.empty()) co_return 0;
    if (pos_ < buf_.size()) {
      size_t n = std::min(p.size(), buf_.size() - pos_);
      std::memcpy(p.data(), buf_.data() + pos_, n);
      pos_ += n;
      if (pos_ == buf_.size()) {
        buf_ = {};
        pos_ = 0;
      }
      co_return n;
    }
    co_return co_await conn_->Read(p);
  }
  Task<Result<void>> CloseWrite() override { return sudokuobfs::HalfClose(conn_); }
  // Pending bytes not read yet.
  std::vector<uint8_t> Pending() const {
    return {buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end()};
  }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

struct ClearReadDeadline {
  net::Conn* c;
  ~ClearReadDeadline() { (void)c->SetReadDeadline(std::nullopt); }
};

std::string HexOf(std::span<const uint8_t> b) { return text::HexEncode(b); }

Task<Result<uint32_t>> KipHandshakeClient(std::shared_ptr<RecordConn> rc, std::string seed,
                                          std::array<uint8_t, 8> user_hash, uint32_t hint, bool send_hint,
                                          WallClock now) {
  if (!rc) co_return Fail(Error("nil conn"));
  auto priv = crypto::X25519NewPrivateKey();
  auto pub = crypto::X25519PublicKey(priv);
  KIPClientHello h;
  if (auto r = crypto::RandomFill(h.Nonce); !r)
    co_return Fail(Errorf("nonce generate failed: {}", r.error()));
  h.Timestamp = UnixSeconds(Now(now));
  h.UserHash = user_hash;
  h.ClientPub = pub;
  h.Features = kKIPFeatures;
  h.TableHint = hint;
  h.HasTableHint = send_hint;
  auto payload = h.EncodePayload();
  auto w = co_await WriteKIPMessage(rc, KIPTypeClientHello, std::move(payload));
  if (!w) co_return Fail(Errorf("write client hello failed: {}", w.error()));
  auto m = co_await ReadKIPMessage(rc);
  if (!m) co_return Fail(Errorf("read server hello failed: {}", m.error()));
  if (m->Type != KIPTypeServerHello) co_return Fail(Errorf("unexpected handshake message: {}", m->Type));
  auto sh = DecodeKIPServerHelloPayload(m->Payload);
  if (!sh) co_return Fail(Errorf("decode server hello failed: {}", sh.error()));
  if (sh->Nonce != h.Nonce) co_return Fail(Error("handshake nonce mismatch"));
  auto shared = X25519SharedSecret(&priv, sh->ServerPub);
  if (!shared) co_return Fail(Errorf("ecdh failed: {}", shared.error()));
  auto keys = DeriveSessionDirectionalBases(seed, *shared, h.Nonce);
  if (!keys) co_return Fail(Errorf("derive session keys failed: {}", keys.error()));
  auto rk = co_await rc->Rekey(keys->c2s, keys->s2c);
  if (!rk) co_return Fail(Errorf("rekey failed: {}", rk.error()));
  co_return sh->SelectedFeats;
}

// Tries one table on the probe bytes: a client hello that decodes and is on
// time. Nothing is written and the replay guard is not asked.
Task<Result<void>> ProbeHandshakeBytes(std::vector<uint8_t> probe, TablePtr table, ProtocolConfig cfg,
                                       net::Executor ex, std::chrono::system_clock::time_point now) {
  auto ro = std::make_shared<ReadOnlyConn>(std::move(probe), ex);
  auto uplink = std::make_shared<sudokuobfs::Conn>(ro, table, cfg.PaddingMin, cfg.PaddingMax, false);
  auto psk = DerivePSKDirectionalBases(ServerAEADSeed(cfg.Key));
  auto rc = RecordConn::New(uplink, cfg.AEADMethod, psk.s2c, psk.c2s);
  if (!rc) co_return Fail(rc.error());
  auto m = co_await ReadKIPMessage(*rc);
  if (!m) co_return Fail(m.error());
  if (m->Type != KIPTypeClientHello) co_return Fail(Errorf("unexpected handshake message: {}", m->Type));
  auto h = DecodeKIPClientHelloPayload(m->Payload);
  if (!h) co_return Fail(h.error());
  if (!SkewOK(h->Timestamp, now)) co_return Fail(Error("time skew/replay"));
  co_return Result<void>{};
}

struct ProbeOutcome {
  TablePtr table;
  std::optional<Error> err;
};

// Chooses among the candidates by probing the opening bytes; every byte
// taken from r ends up in *probe.
Task<ProbeOutcome> SelectTableByProbe(httpmask::BufReader* r, std::vector<TablePtr> candidates,
                                      ProtocolConfig cfg, std::chrono::system_clock::time_point now,
                                      std::vector<uint8_t>* probe) {
  ProbeOutcome out;
  if (candidates.empty()) {
    out.err = Error("no table candidates");
    co_return out;
  }
  if (candidates.size() > kMaxCandidates) {
    out.err = Errorf("too many table candidates: {}", candidates.size());
    co_return out;
  }
  std::erase(candidates, nullptr);
  if (candidates.empty()) {
    out.err = Error("no table candidates");
    co_return out;
  }
  *probe = r->TakeBuffered();
  pool::Block chunk;
  while (candidates.size() > 1) {
    std::vector<TablePtr> kept;
    for (const auto& t : candidates) {
      auto ex = r->conn()->GetExecutor();
      auto res = co_await ProbeHandshakeBytes(*probe, t, cfg, ex, now);
      if (res) {
        auto rest = r->TakeBuffered();
        probe->insert(probe->end(), rest.begin(), rest.end());
        out.table = t;
        co_return out;
      }
      if (Is(res.error(), errs::EOF_()) || Is(res.error(), errs::UnexpectedEOF())) kept.push_back(t);
    }
    if (kept.empty()) {
      out.err = Error("handshake table selection failed");
      co_return out;
    }
    if (probe->size() >= kMaxProbeBytes) {
      out.err = Errorf("handshake probe exceeded {} bytes", kMaxProbeBytes);
      co_return out;
    }
    if (chunk.empty()) chunk = pool::Block(4096);
    auto n = co_await r->Read(chunk.span());
    if (!n) {
      out.err = Errorf("handshake probe read failed: {}", n.error());
      co_return out;
    }
    probe->insert(probe->end(), chunk.data(), chunk.data() + *n);
    candidates = std::move(kept);
  }
  auto rest = r->TakeBuffered();
  probe->insert(probe->end(), rest.begin(), rest.end());
  out.table = candidates[0];
  co_return out;
}

}  // namespace

Result<ClientTablePick> PickClientTable(const std::vector<TablePtr>& candidates) {
  if (candidates.empty()) return Fail(Error("no table configured"));
  if (candidates.size() == 1) return ClientTablePick{candidates[0], candidates[0]->Hint(), false};
  uint8_t b[1];
  if (auto r = crypto::RandomFill(b); !r) return Fail(Errorf("random table pick failed: {}", r.error()));
  const auto& t = candidates[b[0] % candidates.size()];
  return ClientTablePick{t, t->Hint(), true};
}

const SuspiciousError* AsSuspicious(const Error& e) { return e.PayloadAs<SuspiciousError>(); }

DirectionalConn::DirectionalConn(net::ConnPtr raw, net::ConnPtr reader, StreamWriterPtr writer,
                                 std::vector<sudokuobfs::Closer> closers)
    : raw_(std::move(raw)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      closers_(std::move(closers)) {}

void DirectionalConn::SetWriter(StreamWriterPtr w, std::vector<sudokuobfs::Closer> closers) {
  writer_ = std::move(w);
  closers_ = std::move(closers);
}

Task<Result<void>> DirectionalConn::CloseWrite() {
  std::optional<Error> first;
  for (auto& c : closers_) {
    auto op = c();
    auto r = co_await std::move(op);
    if (!r && !first) first = r.error();
  }
  auto w = co_await writer_->CloseWrite();
  if (!w && !first && !Is(w.error(), net::ErrCloseWriteUnsupported())) first = w.error();
  if (first) co_return Fail(*first);
  co_return Result<void>{};
}

Result<TablePtr> ResolveClientHelloTable(const TablePtr& chosen, const std::vector<TablePtr>& candidates,
                                         const KIPClientHello* hello) {
  if (!chosen) return Fail(Error("nil selected table"));
  if (!hello || !hello->HasTableHint || hello->TableHint == chosen->Hint()) return chosen;
  if (candidates.empty()) return Fail(Error("no table candidates"));
  for (const auto& c : candidates) {
    if (!c || c->Hint() != hello->TableHint) continue;
    if (c == chosen || (c->IsASCII && chosen->IsASCII)) return c;
    return Fail(Errorf("table hint {} mismatches probed uplink table", hello->TableHint));
  }
  return Fail(Errorf("unknown table hint: {}", hello->TableHint));
}

Task<Result<std::shared_ptr<RecordConn>>> ClientHandshake(net::ConnPtr raw, ProtocolConfig cfg,
                                                          WallClock now) {
  if (auto v = cfg.Validate(); !v) co_return Fail(Errorf("invalid config: {}", v.error()));
  if (cfg.LegacyMask()) {
    auto w =
        co_await httpmask::WriteRandomRequestHeaderWithPathRoot(raw, cfg.ServerAddress, cfg.HTTPMaskPathRoot);
    if (!w) co_return Fail(Errorf("write http mask failed: {}", w.error()));
  }
  auto pick = PickClientTable(cfg.Candidates());
  if (!pick) co_return Fail(pick.error());
  std::string seed = ClientAEADSeed(cfg.Key);
  net::ConnPtr stack =
      BuildClientObfsConn(raw, pick->table, cfg.PaddingMin, cfg.PaddingMax, cfg.EnablePureDownlink);
  auto psk = DerivePSKDirectionalBases(seed);
  auto rc = RecordConn::New(stack, cfg.AEADMethod, psk.c2s, psk.s2c);
  if (!rc) co_return Fail(Errorf("setup crypto failed: {}", rc.error()));
  auto hs = co_await KipHandshakeClient(*rc, seed, KIPUserHashFromKey(cfg.Key), pick->hint, pick->send, now);
  if (!hs) {
    stack->Close();
    co_return Fail(hs.error());
  }
  co_return *rc;
}

net::ConnPtr BuildClientObfsConn(net::ConnPtr raw, TablePtr table, int64_t pmin, int64_t pmax, bool pure) {
  auto uplink = std::make_shared<sudokuobfs::Conn>(raw, table, pmin, pmax, false);
  TablePtr down = DownTable(table);
  if (!pure) {
    auto reader = std::make_shared<sudokuobfs::PackedConn>(raw, down, pmin, pmax);
    return std::make_shared<DirectionalConn>(raw, reader, sudokuobfs::WriterOf(uplink),
                                             std::vector<sudokuobfs::Closer>{});
  }
  if (down != table) {
    auto reader = std::make_shared<sudokuobfs::Conn>(raw, down, pmin, pmax, false);
    return std::make_shared<DirectionalConn>(raw, reader, sudokuobfs::WriterOf(uplink),
                                             std::vector<sudokuobfs::Closer>{});
  }
  return uplink;
}

ServerObfsStack BuildServerObfsConn(net::ConnPtr raw, TablePtr table, int64_t pmin, int64_t pmax, bool pure,
                                    bool record) {
  ServerObfsStack s;
  s.uplink = std::make_shared<sudokuobfs::Conn>(raw, table, pmin, pmax, record);
  auto dw = sudokuobfs::NewServerDownlinkWriter(raw, DownTable(table), pmin, pmax, pure);
  s.stack = std::make_shared<DirectionalConn>(raw, s.uplink, dw.writer, std::move(dw.closers));
  return s;
}

void SetServerDownlinkTable(DirectionalConn& stack, net::ConnPtr raw, TablePtr table, int64_t pmin,
                            int64_t pmax, bool pure) {
  auto nw = sudokuobfs::NewServerDownlinkWriter(std::move(raw), DownTable(table), pmin, pmax, pure);
  stack.SetWriter(nw.writer, std::move(nw.closers));
}

Task<Result<ServerHandshakeResult>> ServerHandshake(net::ConnPtr raw, ProtocolConfig cfg,
                                                    std::shared_ptr<ReplayGuard> guard, WallClock now) {
  if (!raw) co_return Fail(Error("nil conn"));
  // The tunnel's early handshake already ran the hellos: the session's
  // first message comes next.
  if (auto hash = EarlyHandshakeUserHash(*raw)) co_return ServerHandshakeResult{raw, HandshakeMeta{*hash}};
  if (auto v = cfg.Validate(); !v) co_return Fail(Errorf("invalid config: {}", v.error()));
  if (!guard) co_return Fail(Error("replay guard is required"));
  auto timeout = std::chrono::seconds(cfg.HandshakeTimeoutSeconds > 0 ? cfg.HandshakeTimeoutSeconds : 5);
  (void)raw->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  ClearReadDeadline clear{raw.get()};

  httpmask::BufReader reader(raw, 4096);
  std::vector<uint8_t> prefix;
  if (cfg.LegacyMask()) {
    auto head = co_await reader.Peek(4);
    if (head && httpmask::LooksLikeHTTPRequestStart(*head)) {
      auto [bytes, err] = co_await httpmask::ConsumeHeader(&reader);
      prefix = std::move(bytes);
      if (err) {
        auto rest = reader.TakeBuffered();
        std::vector<uint8_t> all = prefix;
        all.insert(all.end(), rest.begin(), rest.end());
        auto sc = std::make_shared<SuspiciousConn>(raw, [all] { return all; });
        co_return Fail(Suspicious(Errorf("invalid http header: {}", *err), sc));
      }
    }
  }

  auto candidates = cfg.Candidates();
  std::vector<uint8_t> probe;
  auto chosen = co_await SelectTableByProbe(&reader, candidates, cfg, Now(now), &probe);
  if (chosen.err) {
    std::vector<uint8_t> all = prefix;
    all.insert(all.end(), probe.begin(), probe.end());
    auto sc = std::make_shared<SuspiciousConn>(raw, [all] { return all; });
    co_return Fail(Suspicious(*chosen.err, sc));
  }
  const TablePtr table = chosen.table;

  auto pre = std::make_shared<PreBufferedConn>(raw, std::move(probe));
  auto built = BuildServerObfsConn(pre, table, cfg.PaddingMin, cfg.PaddingMax, cfg.EnablePureDownlink, true);
  auto uplink = built.uplink;
  auto stack = built.stack;
  auto psk = DerivePSKDirectionalBases(ServerAEADSeed(cfg.Key));
  auto rcr = RecordConn::New(stack, cfg.AEADMethod, psk.s2c, psk.c2s);
  if (!rcr) co_return Fail(Errorf("setup crypto failed: {}", rcr.error()));
  auto rc = *rcr;

  auto recorded = [prefix, uplink, pre] {
    std::vector<uint8_t> all = prefix;
    auto up = uplink->GetBufferedAndRecorded();
    all.insert(all.end(), up.begin(), up.end());
    auto pending = pre->Pending();
    all.insert(all.end(), pending.begin(), pending.end());
    return all;
  };
  auto suspicious = [&](Error e) {
    return Fail(Suspicious(std::move(e), std::make_shared<SuspiciousConn>(raw, recorded)));
  };

  auto m = co_await ReadKIPMessage(rc);
  if (!m) co_return suspicious(Errorf("handshake read failed: {}", m.error()));
  if (m->Type != KIPTypeClientHello)
    co_return suspicious(Errorf("unexpected handshake message: {}", m->Type));
  auto hello = DecodeKIPClientHelloPayload(m->Payload);
  if (!hello) co_return suspicious(Errorf("decode client hello failed: {}", hello.error()));
  auto t = Now(now);
  if (!SkewOK(hello->Timestamp, t)) co_return suspicious(Error("time skew/replay"));
  std::string user = HexOf(hello->UserHash);
  if (!guard->Allow(user, t, hello->Nonce)) co_return suspicious(Error("replay"));
  auto resolved = ResolveClientHelloTable(table, candidates, &*hello);
  if (!resolved) co_return suspicious(Errorf("resolve table hint failed: {}", resolved.error()));
  if (*resolved != table)
    SetServerDownlinkTable(*stack, pre, *resolved, cfg.PaddingMin, cfg.PaddingMax, cfg.EnablePureDownlink);
  auto priv = crypto::X25519NewPrivateKey();
  auto pub = crypto::X25519PublicKey(priv);
  auto shared = X25519SharedSecret(&priv, hello->ClientPub);
  if (!shared) co_return suspicious(Errorf("ecdh failed: {}", shared.error()));
  auto keys = DeriveSessionDirectionalBases(ServerAEADSeed(cfg.Key), *shared, hello->Nonce);
  if (!keys) co_return suspicious(Errorf("derive session keys failed: {}", keys.error()));
  KIPServerHello sh;
  sh.Nonce = hello->Nonce;
  sh.ServerPub = pub;
  sh.SelectedFeats = hello->Features & kKIPFeatures;
  auto payload = sh.EncodePayload();
  auto w = co_await WriteKIPMessage(rc, KIPTypeServerHello, std::move(payload));
  if (!w) co_return suspicious(Errorf("write server hello failed: {}", w.error()));
  auto rk = co_await rc->Rekey(keys->s2c, keys->c2s);
  if (!rk) co_return suspicious(Errorf("rekey failed: {}", rk.error()));
  uplink->StopRecording();
  co_return ServerHandshakeResult{rc, HandshakeMeta{user}};
}

}  // namespace zarvo::sudoku
