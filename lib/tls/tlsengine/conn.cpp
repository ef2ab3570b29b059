#include "lib/tls/tlsengine/conn.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/common/async/notifier.h"
#include "lib/tls/tlsengine/alert.h"
#include "lib/tls/tlsengine/record.h"

namespace zarvo::tlsengine {

namespace asio = boost::asio;

namespace {

Error RemoteAlert(uint8_t d) {
  if (const char* n = AlertName(d)) return Error(fmt::format("remote error: tls: {}", n));
  return Error(fmt::format("remote error: tls: alert({})", d));
}

const Error& ErrRecordOverflow() {
  static const Error e("local error: tls: record overflow");
  return e;
}

// Leaves new bytes uninitialised on resize: the read buffer grows by a
// whole record's room before every read from below, and zero-filling it
// each time would cost as much as copying the record.
template <class T>
struct NoInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <class U>
  NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace

struct TlsConn::Impl {
  net::ConnPtr up;
  // Exactly one of them: the side this connection plays.
  std::unique_ptr<ClientHandshake> client;
  std::unique_ptr<ServerHandshake> server;
  RecordObserverFn observer;
  std::function<bool(std::span<uint8_t>, const ConnectionState&)> edit_protected;
  std::function<void(bool)> edit_outcome;

  // Reading.
  std::vector<uint8_t, NoInitAllocator<uint8_t>> in;  // raw bytes from below, from in_pos on
  size_t in_pos = 0;
  // How much one read from below asks for: a whole record's room.
  static constexpr size_t kReadRoom = kMaxCiphertext12 + kRecordHeaderSize;
  std::optional<RecordCipher> rd;
  Level rd_level = Level::Initial;
  std::vector<uint8_t> hs_buf;  // handshake bytes not yet a whole message
  std::vector<uint8_t> plain;   // decrypted application data, from plain_pos on
  size_t plain_pos = 0;
  size_t direct = 0;  // application data ReadOne opened straight into the reader's buffer
  bool read_eof = false;
  std::optional<Error> read_err;

  // Writing.
  std::optional<RecordCipher> wr;
  std::vector<uint8_t> out;      // records of the handshake flight
  std::vector<uint8_t> pending;  // records sealed by the reader (KeyUpdate)
  bool ccs_sent = false;
  bool initial_sent = false;
  bool write_closed = false;

  // Handshake.
  bool started = false;
  bool done = false;   // the machine finished (its last flight may be unsent)
  bool ready = false;  // ... and that flight is on the wire: data may flow
  std::optional<Error> hs_err;
  async::Notifier hs_changed;  // announces the end of the handshake to other callers

  Impl(net::ConnPtr u, Config cfg)
      : up(std::move(u)),
        client(std::make_unique<ClientHandshake>(cfg)),
        observer(cfg.record_observer),
        edit_protected(cfg.edit_protected_record),
        edit_outcome(cfg.protected_record_opened) {}
  Impl(net::ConnPtr u, ServerConfig cfg)
      : up(std::move(u)), server(std::make_unique<ServerHandshake>(cfg)), observer(cfg.record_observer) {}

  bool IsTLS12() const { return client && client->IsTLS12(); }
  const RecordSizeLimit& RecordLimit() const {
    return client ? client->RecordLimit() : server->RecordLimit();
  }
  Result<void> HandleMessage(Level level, ConstBytes msg) {
    return client ? client->HandleMessage(level, msg) : server->HandleMessage(level, msg);
  }
  std::vector<HandshakeEvent> TakeEvents() { return client ? client->TakeEvents() : server->TakeEvents(); }
  // The client asked for middlebox compatibility with a session id.
  bool CompatMode() const {
    return client ? !client->Hello().hello.session_id.empty() : !server->ClientHello().session_id.empty();
  }

  void Observe(RecordDirection d, std::span<const uint8_t> rec) {
    if (observer) observer(d, rec);
  }

  void PlainRecords(uint8_t type, uint16_t version, ConstBytes data, std::vector<uint8_t>& dst) {
    do {
      size_t n = std::min(data.size(), kMaxPlaintext);
      size_t at = dst.size();
      dst.push_back(type);
      dst.push_back(static_cast<uint8_t>(version >> 8));
      dst.push_back(static_cast<uint8_t>(version));
      dst.push_back(static_cast<uint8_t>(n >> 8));
      dst.push_back(static_cast<uint8_t>(n));
      dst.insert(dst.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      Observe(RecordDirection::Write, {dst.data() + at, dst.size() - at});
      data = data.subspan(n);
    } while (!data.empty());
  }

  // Protected records honour the record_size_limit the peer sent.
  void SealRecords(uint8_t type, ConstBytes data, std::vector<uint8_t>& dst) {
    size_t fragment = RecordLimit().SendFragment();
    do {
      size_t n = std::min(data.size(), fragment);
      size_t at = dst.size();
      wr->Seal(type, data.first(n), dst);
      Observe(RecordDirection::Write, {dst.data() + at, dst.size() - at});
      data = data.subspan(n);
    } while (!data.empty());
  }

  void MiddleboxCCS(std::vector<uint8_t>& dst) {
    // Compatibility mode (RFC 8446 D.4): one fake ChangeCipherSpec before
    // the second flight, as browsers send it.
    if (ccs_sent || IsTLS12() || !CompatMode()) return;
    ccs_sent = true;
    static const uint8_t kOne[] = {1};
    PlainRecords(kChangeCipherSpec, 0x0303, kOne, dst);
  }

  // Carries out the handshake machine's events; sealed bytes go to dst.
  Result<void> Apply(std::vector<uint8_t>& dst) {
    for (auto& ev : TakeEvents()) {
      switch (ev.kind) {
        case HandshakeEvent::Send:
          if (ev.level == Level::Initial && server) {
            // A server's compatibility CCS follows its first message (the
            // ServerHello or the HelloRetryRequest).
            PlainRecords(kHandshake, 0x0303, ev.data, dst);
            MiddleboxCCS(dst);
            initial_sent = true;
          } else if (ev.level == Level::Initial) {
            if (initial_sent) MiddleboxCCS(dst);
            // The first hello goes out with record version 1.0 as browsers do.
            PlainRecords(kHandshake, initial_sent ? 0x0303 : 0x0301, ev.data, dst);
            initial_sent = true;
          } else {
            if (ev.level == Level::Handshake) MiddleboxCCS(dst);
            SealRecords(kHandshake, ev.data, dst);
          }
          break;
        case HandshakeEvent::ChangeCipherSpec: {
          static const uint8_t kOne[] = {1};
          PlainRecords(kChangeCipherSpec, 0x0303, kOne, dst);
          break;
        }
        case HandshakeEvent::ReadSecret: {
          if (!hs_buf.empty()) return Fail(Error("tls: handshake message spans a key change"));
          auto c = ev.tls12 ? RecordCipher::New12(*ev.suite, ev.data, ev.iv, ev.mac_key, ev.etm)
                            : RecordCipher::New(*ev.suite, ev.data);
          if (!c) return Fail(c.error());
          rd = std::move(*c);
          rd_level = ev.level;
          break;
        }
        case HandshakeEvent::WriteSecret: {
          auto c = ev.tls12 ? RecordCipher::New12(*ev.suite, ev.data, ev.iv, ev.mac_key, ev.etm)
                            : RecordCipher::New(*ev.suite, ev.data);
          if (!c) return Fail(c.error());
          wr = std::move(*c);
          break;
        }
        case HandshakeEvent::Complete:
          done = true;
          break;
      }
    }
    return {};
  }

  // Reads one whole record (header included); the view stays valid until
  // the next read from below.
  net::Task<Result<std::span<uint8_t>>> ReadRecord() {
    for (;;) {
      size_t avail = in.size() - in_pos;
      if (avail >= kRecordHeaderSize) {
        size_t len = static_cast<size_t>(in[in_pos + 3]) << 8 | in[in_pos + 4];
        if (len > (IsTLS12() ? kMaxCiphertext12 : kMaxCiphertext)) co_return Fail(ErrRecordOverflow());
        if (avail >= kRecordHeaderSize + len) {
          std::span<uint8_t> rec(in.data() + in_pos, kRecordHeaderSize + len);
          in_pos += rec.size();
          Observe(RecordDirection::Read, rec);
          co_return rec;
        }
      }
      if (in_pos > 0 && in_pos == in.size()) {
        in.clear();
        in_pos = 0;
      } else if (in_pos > 65536) {
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(in_pos));
        in_pos = 0;
      }
      size_t at = in.size();
      in.resize(at + kReadRoom);
      auto n = co_await up->Read(std::span<uint8_t>(in.data() + at, kReadRoom));
      if (!n) {
        in.resize(at);
        if (Is(n.error(), errs::EOF_()) && in.size() != in_pos) co_return Fail(errs::UnexpectedEOF());
        co_return Fail(n.error());
      }
      in.resize(at + *n);
    }
  }

  // Reads and handles one record. Returns the content type handled; data
  // of application records is appended to `plain`, or, when nothing is
  // held back and `dst` has room for the whole record, opened straight
  // into `dst` (its length is left in `direct`). Other bytes of `dst` may
  // be written too.
  net::Task<Result<uint8_t>> ReadOne(net::Bytes dst = {}) {
    direct = 0;
    auto rec = co_await ReadRecord();
    if (!rec) co_return Fail(rec.error());
    uint8_t outer = (*rec)[0];
    std::span<uint8_t> data = rec->subspan(kRecordHeaderSize);
    uint8_t type = outer;
    bool into_dst = done && rd && outer == kApplicationData && plain_pos == plain.size() && !dst.empty() &&
                    dst.size() >= rd->OpenedSize(rec->size());
    if (outer == kChangeCipherSpec) {
      // TLS 1.3: only the compatibility CCS, and only during the handshake.
      if (done || data.size() != 1 || data[0] != 1) co_return Fail(Error("tls: unexpected ChangeCipherSpec"));
      if (IsTLS12()) {
        if (!hs_buf.empty()) co_return Fail(Error("tls: handshake message spans a key change"));
        if (auto c = client->HandleChangeCipherSpec(); !c) co_return Fail(c.error());
        if (auto a = Apply(out); !a) co_return Fail(a.error());
      }
      co_return type;
    }
    // What we may receive: the protocol's maximum, or less when we sent a
    // record_size_limit the peer answered.
    size_t limit = RecordLimit().ReceiveLimit();
    // A handshake record a camouflage protocol edits: opened as edited,
    // else as it came.
    std::vector<uint8_t> original;
    if (rd && !done && client && edit_protected) {
      std::vector<uint8_t> copy(rec->begin(), rec->end());
      if (edit_protected(*rec, client->State())) original = std::move(copy);
    }
    auto open = [&]() -> Result<uint8_t> {
      auto t = into_dst ? rd->OpenTo(*rec, dst, data) : rd->Open(*rec, data);
      if (original.empty()) return t;
      if (!t) {
        std::copy(original.begin(), original.end(), rec->begin());
        t = rd->Open(*rec, data);
        if (t && edit_outcome) edit_outcome(false);
      } else if (edit_outcome) {
        edit_outcome(true);
      }
      return t;
    };
    if (rd && rd->tls12()) {
      auto t = open();
      if (!t) co_return Fail(t.error());
      if (data.size() > limit) co_return Fail(ErrRecordOverflow());
    } else if (rd) {
      if (outer != kApplicationData) {
        co_return Fail(Error(fmt::format("tls: unexpected record of type {} after keys were set", outer)));
      }
      // The inner plaintext (content, type and padding) counts.
      size_t inner = rd->OpenedSize(rec->size());
      auto t = open();
      if (!t) co_return Fail(t.error());
      type = *t;
      if (inner > limit) co_return Fail(ErrRecordOverflow());
    } else if (outer == kApplicationData) {
      co_return Fail(Error("tls: unexpected application data before keys were set"));
    }
    switch (type) {
      case kAlert:
        if (data.size() != 2) co_return Fail(Error("tls: malformed alert"));
        if (data[1] == 0) {
          read_eof = true;
          co_return type;
        }
        if (data[0] == 1 && data[1] == 90) co_return type;  // user_canceled: a warning
        co_return Fail(RemoteAlert(data[1]));
      case kHandshake: {
        if (data.empty()) co_return Fail(Error("tls: empty handshake record"));
        hs_buf.insert(hs_buf.end(), data.begin(), data.end());
        size_t pos = 0;
        while (hs_buf.size() - pos >= 4) {
          size_t len = static_cast<size_t>(hs_buf[pos + 1]) << 16 |
                       static_cast<size_t>(hs_buf[pos + 2]) << 8 | hs_buf[pos + 3];
          if (len > 65536 * 4) co_return Fail(Error("tls: handshake message too large"));
          if (hs_buf.size() - pos < 4 + len) break;
          std::vector<uint8_t> msg(hs_buf.begin() + static_cast<std::ptrdiff_t>(pos),
                                   hs_buf.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
          pos += 4 + len;
          auto r = HandleMessage(rd_level, msg);
          if (!r) co_return Fail(r.error());
          // The rest must wait when the keys change after this message.
          std::vector<uint8_t> rest(hs_buf.begin() + static_cast<std::ptrdiff_t>(pos), hs_buf.end());
          hs_buf.clear();
          pos = 0;
          bool was_done = done;
          auto a = Apply(was_done ? pending : out);
          hs_buf = std::move(rest);
          if (!a) co_return Fail(a.error());
        }
        hs_buf.erase(hs_buf.begin(), hs_buf.begin() + static_cast<std::ptrdiff_t>(pos));
        co_return type;
      }
      case kApplicationData:
        if (!done) co_return Fail(Error("tls: unexpected application data during the handshake"));
        if (into_dst) {
          direct = data.size();  // data starts at dst
          co_return type;
        }
        if (plain_pos == plain.size()) {
          plain.clear();
          plain_pos = 0;
        }
        plain.insert(plain.end(), data.begin(), data.end());
        co_return type;
      default:
        co_return Fail(Error(fmt::format("tls: unknown record type {}", type)));
    }
  }

  // Takes the records out of buf on the call (this is no coroutine), so the
  // write owns what it sends.
  net::Task<Result<void>> Flush(std::vector<uint8_t>& buf) {
    return WriteRecords(up, std::exchange(buf, {}));
  }

  static net::Task<Result<void>> WriteRecords(net::ConnPtr to, std::vector<uint8_t> data) {
    if (data.empty()) co_return Result<void>{};
    auto w = co_await to->Write(data);
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }

  net::Task<void> SendAlert(uint8_t code) {
    std::vector<uint8_t> rec;
    uint8_t a[2] = {2, code};
    if (wr)
      SealRecords(kAlert, a, rec);
    else
      PlainRecords(kAlert, 0x0303, a, rec);
    (void)co_await up->Write(rec);
  }

  net::Task<Result<void>> RunHandshake() {
    if (client) {
      if (auto r = client->Start(); !r) co_return Fail(r.error());
      if (auto a = Apply(out); !a) co_return Fail(a.error());
      if (auto f = co_await Flush(out); !f) co_return f;
    }
    while (!done) {
      auto t = co_await ReadOne();
      if (!t) {
        // Errors of the handshake machine name the alert to send.
        if (uint8_t code = AlertFor(t.error()); code != 0) co_await SendAlert(code);
        co_return Fail(t.error());
      }
      if (read_eof) co_return Fail(errs::EOF_());
      if (auto f = co_await Flush(out); !f) co_return f;
    }
    co_return Result<void>{};
  }
};

std::shared_ptr<TlsConn> TlsConn::Client(net::ConnPtr upstream, Config cfg) {
  std::shared_ptr<TlsConn> c(new TlsConn());
  c->impl_ = std::make_unique<Impl>(std::move(upstream), std::move(cfg));
  return c;
}

std::shared_ptr<TlsConn> TlsConn::Server(net::ConnPtr upstream, ServerConfig cfg) {
  std::shared_ptr<TlsConn> c(new TlsConn());
  c->impl_ = std::make_unique<Impl>(std::move(upstream), std::move(cfg));
  return c;
}

TlsConn::~TlsConn() = default;

bool TlsConn::IsServer() const { return impl_->server != nullptr; }

Result<void> TlsConn::BuildHandshakeState() {
  if (!impl_->client) return Fail(Error("tls: a server connection builds no ClientHello"));
  if (impl_->started) return Fail(Error("tls: handshake already started"));
  return impl_->client->BuildHello();
}

// Asking a server connection for the client's machine (or the other way
// round) is a programming fault.
hello::BuiltHello& TlsConn::HandshakeHello() {
  if (!impl_->client) std::abort();
  return impl_->client->Hello();
}
const ClientHandshake& TlsConn::Handshaker() const {
  if (!impl_->client) std::abort();
  return *impl_->client;
}
const ServerHandshake& TlsConn::ServerHandshaker() const {
  if (!impl_->server) std::abort();
  return *impl_->server;
}

net::Task<Result<void>> TlsConn::Handshake() {
  auto self = shared_from_this();
  Impl& m = *impl_;
  if (m.ready) co_return Result<void>{};
  if (m.hs_err) co_return Fail(*m.hs_err);
  if (m.started) {
    // Another caller runs it: wait for its end.
    for (;;) {
      uint64_t gen = m.hs_changed.Generation();
      if (m.ready || m.hs_err) break;
      auto wait = m.hs_changed.Wait(gen);
      bool woke = co_await std::move(wait);
      if (!woke) co_return Fail(errs::Canceled());
    }
    if (m.hs_err) co_return Fail(*m.hs_err);
    co_return Result<void>{};
  }
  m.started = true;
  auto r = co_await m.RunHandshake();
  if (!r)
    m.hs_err = r.error();
  else
    m.ready = true;
  m.hs_changed.Notify();
  co_return r;
}

ConnectionState TlsConn::GetConnectionState() const {
  return impl_->client ? impl_->client->State() : impl_->server->State();
}

Result<std::vector<uint8_t>> TlsConn::ExportKeyingMaterial(std::string_view label, ConstBytes context,
                                                           size_t length) const {
  if (impl_->client) return impl_->client->ExportKeyingMaterial(label, context, length);
  return impl_->server->ExportKeyingMaterial(label, context, length);
}

net::Task<Result<void>> TlsConn::UpdateKey(bool request_peer) {
  auto self = shared_from_this();
  if (auto h = co_await Handshake(); !h) co_return h;
  auto r = impl_->client ? impl_->client->UpdateWriteKey(request_peer)
                         : impl_->server->UpdateWriteKey(request_peer);
  if (!r) co_return r;
  if (auto a = impl_->Apply(impl_->pending); !a) co_return a;
  co_return co_await impl_->Flush(impl_->pending);
}

net::Task<Result<size_t>> TlsConn::Read(net::Bytes buf) {
  auto self = shared_from_this();
  Impl& m = *impl_;
  if (!m.ready) {
    if (auto h = co_await Handshake(); !h) co_return Fail(h.error());
  }
  if (buf.empty()) co_return size_t{0};
  while (m.plain_pos == m.plain.size()) {
    if (m.read_err) co_return Fail(*m.read_err);
    if (m.read_eof) co_return Fail(errs::EOF_());
    auto t = co_await m.ReadOne(buf);
    if (!t) {
      // Keep the error for later reads, but a deadline is not final.
      if (!Is(t.error(), errs::DeadlineExceeded())) m.read_err = t.error();
      co_return Fail(t.error());
    }
    // An empty application record gives nothing to return: read on.
    if (m.direct > 0) co_return m.direct;
  }
  size_t n = std::min(buf.size(), m.plain.size() - m.plain_pos);
  std::memcpy(buf.data(), m.plain.data() + m.plain_pos, n);
  m.plain_pos += n;
  co_return n;
}

net::Task<Result<size_t>> TlsConn::Write(net::ConstBytes buf) {
  auto self = shared_from_this();
  Impl& m = *impl_;
  if (!m.ready) {
    if (auto h = co_await Handshake(); !h) co_return Fail(h.error());
  }
  if (m.write_closed) co_return Fail(errs::Closed());
  // Records the reader sealed (a KeyUpdate answer) go first: the write key
  // already changed for what follows.
  std::vector<uint8_t> data = std::move(m.pending);
  m.pending.clear();
  if (!buf.empty()) m.SealRecords(kApplicationData, buf, data);
  if (!data.empty()) {
    auto w = co_await m.up->Write(data);
    if (!w) co_return Fail(w.error());
  }
  co_return buf.size();
}

net::Task<Result<void>> TlsConn::CloseWrite() {
  auto self = shared_from_this();
  Impl& m = *impl_;
  if (!m.ready) co_return Fail(Error("tls: CloseWrite called before handshake complete"));
  if (m.write_closed) co_return Result<void>{};
  m.write_closed = true;
  std::vector<uint8_t> data = std::move(m.pending);
  m.pending.clear();
  static const uint8_t kCloseNotify[] = {1, 0};
  m.SealRecords(kAlert, kCloseNotify, data);
  auto w = co_await m.up->Write(data);
  if (!w) co_return Fail(w.error());
  co_return co_await m.up->CloseWrite();
}

void TlsConn::Close() { impl_->up->Close(); }
netip::AddrPort TlsConn::LocalAddr() const { return impl_->up->LocalAddr(); }
netip::AddrPort TlsConn::RemoteAddr() const { return impl_->up->RemoteAddr(); }
Result<void> TlsConn::SetReadDeadline(net::Deadline d) { return impl_->up->SetReadDeadline(d); }
Result<void> TlsConn::SetWriteDeadline(net::Deadline d) { return impl_->up->SetWriteDeadline(d); }
net::Executor TlsConn::GetExecutor() const { return impl_->up->GetExecutor(); }
net::Conn* TlsConn::Upstream() const { return impl_->up.get(); }

net::ConstBytes TlsConn::ReadCached() {
  Impl& m = *impl_;
  net::ConstBytes v(m.plain.data() + m.plain_pos, m.plain.size() - m.plain_pos);
  m.plain_pos = m.plain.size();
  return v;
}

net::ConstBytes TlsConn::TakeRawInput() {
  Impl& m = *impl_;
  net::ConstBytes v(m.in.data() + m.in_pos, m.in.size() - m.in_pos);
  m.in_pos = m.in.size();
  return v;
}

}  // namespace zarvo::tlsengine
