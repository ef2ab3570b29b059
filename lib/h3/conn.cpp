/*
 * Speaks HTTP/3 over a QUIC connection, for both the client and the server. Start sends our
 * SETTINGS and spawns the coroutine that accepts the peer's one-way streams; what these report
 * (settings, GOAWAY, QPACK streams seen) is kept in fields guarded by mu_, and changed_ wakes the
 * coroutines waiting for it. Messages travel on bidirectional streams through MessageStream, whose
 * in_ state enforces the order header section, body, end. ClientStream and ServerRequest add the
 * request and response rules on top. A ProtocolError carries its own scope: with its connection
 * flag set it closes the whole connection, otherwise it resets one stream.
 */
#include "lib/h3/conn.h"

#include <fmt/format.h>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "lib/h3/errors.h"
#include "lib/quic/wire.h"

namespace zarvo::h3 {

namespace {

// Frames no request stream carries: connection-level frames and HTTP/2's.
bool ControlOnly(uint64_t t) {
  return t == kFrameSettings || t == kFrameGoAway || t == kFrameMaxPushId || t == kFrameCancelPush;
}

// The decoded size of a field section (RFC 9114 section 4.2.2).
uint64_t SectionSize(const Fields& f) {
  // Each field costs its name, its value and 32 more: ":method" with "GET" counts 7 + 3 + 32 = 42.
  // This is the size WriteFields compares with the peer's limit, not the encoded length.
  uint64_t n = 0;
  for (const auto& x : f) n += x.name.size() + x.value.size() + 32;
  return n;
}

const Error& ErrGoAway() {
  static const Error e("h3: the server sent GOAWAY");
  return e;
}

}  // namespace

// ---- Conn ----

Conn::Conn(std::shared_ptr<quicio::Connection> qc, bool server, Config cfg)
    : qc_(std::move(qc)), server_(server), cfg_(cfg) {
  // Without datagrams demux_ stays null, so code that uses it has to know that they are enabled.
  if (cfg_.enable_datagrams) demux_ = std::make_shared<DatagramDemux>(server_);
}

// Must finish before requests are opened or accepted: it sets control_, which GoAway writes to
// later. The object must already be owned by a shared_ptr, because the spawned coroutines hold it
// through shared_from_this.
net::Task<Result<void>> Conn::Start() {
  auto open = qc_->OpenStreamSync(false);
  auto s = co_await std::move(open);
  if (!s) co_return Fail(s.error());
  control_ = *s;
  std::vector<uint8_t> out;
  // The stream type and the SETTINGS frame share one buffer and one write, so SETTINGS is the
  // first frame on our control stream. The peer may treat any other first frame as an error, as
  // ReadControl does.
  quic::Writer(out).Varint(kStreamControl);
  Settings ours;
  ours.max_field_section_size = cfg_.max_field_section_size;
  // Announced by a server alone; a client with the option set still sends it as off.
  ours.enable_connect_protocol = cfg_.enable_connect_protocol && server_;
  ours.h3_datagram = cfg_.enable_datagrams;
  ours.extra = cfg_.extra_settings;
  auto settings = EncodeSettings(ours);
  out.insert(out.end(), settings.begin(), settings.end());
  auto w = control_->Write(out);
  if (auto r = co_await std::move(w); !r) co_return Fail(r.error());
  async::Spawn(qc_->GetExecutor(), AcceptUni(shared_from_this()));
  // The pump is left out in one case: HTTP datagrams are off and raw_datagrams is set.
  if (cfg_.enable_datagrams || !cfg_.raw_datagrams)
    async::Spawn(qc_->GetExecutor(), PumpDatagrams(shared_from_this()));
  co_return Result<void>{};
}

net::Task<void> Conn::AcceptUni(std::shared_ptr<Conn> self) {
  for (;;) {
    auto acc = self->qc_->AcceptStream(false);
    auto s = co_await std::move(acc);
    if (!s) break;
    // Each stream gets its own coroutine, so a peer that opens a stream and sends nothing on it
    // doesn't hold up the streams after it.
    async::Spawn(self->qc_->GetExecutor(), ReadUni(self, *s));
  }
  // Accepting has failed, so no more news will come from new streams. Waiters in PeerSettings and
  // WaitPeerGoAway wake here and look at CloseError again.
  self->changed_.Notify();
}

net::Task<void> Conn::ReadUni(std::shared_ptr<Conn> self, std::shared_ptr<quicio::Stream> s) {
  auto r = std::make_shared<FrameReader>(s);
  auto st = r->StreamType();
  auto type = co_await std::move(st);
  // Covers both a failed read and a stream that ended before its type was complete. Just this
  // stream is dropped; the connection goes on.
  if (!type || !*type) {
    s->CancelRead(kStreamCreationError);
    co_return;
  }
  Result<void> res;
  switch (**type) {
    case kStreamControl: {
      {
        // The inner block ends the lock before ReadControl is awaited, since a mutex must not be
        // held across a suspension. The break inside it leaves the switch, so the error still
        // reaches Failed below.
        std::lock_guard lk(self->mu_);
        if (self->peer_control_) {
          res = Fail(ConnError(kStreamCreationError, "second control stream"));
          break;
        }
        self->peer_control_ = true;
      }
      auto rc = self->ReadControl(s, r);
      res = co_await std::move(rc);
      break;
    }
    case kStreamQpackEncoder:
    case kStreamQpackDecoder: {
      // Reading the type may have pulled in bytes that follow it. They are handed over here, or
      // the first QPACK instructions would be lost.
      auto rq = self->ReadQpack(**type, s, r->TakeBuffered());
      res = co_await std::move(rq);
      break;
    }
    case kStreamPush:
      // We never allow pushes (no MAX_PUSH_ID), and clients do not push.
      res = Fail(ConnError(self->server_ ? kStreamCreationError : kIdError, "push stream"));
      break;
    default:
      // A hook that returns true has taken the stream together with the bytes already buffered, so
      // nothing here may touch it afterwards.
      if (self->cfg_.take_uni && self->cfg_.take_uni(**type, s, r->TakeBuffered())) co_return;
      // Unknown stream types are read no further.
      s->CancelRead(kStreamCreationError);
      co_return;
  }
  // The control and QPACK readers return just when something went wrong or the connection ended.
  // Failed picks the consequence from the error, then the waiters are woken to see a close.
  if (!res) self->Failed(res.error(), s.get());
  self->changed_.Notify();
}

net::Task<Result<void>> Conn::ReadControl(std::shared_ptr<quicio::Stream> s, std::shared_ptr<FrameReader> r) {
  (void)s;
  bool first = true;
  for (;;) {
    auto nx = r->Next();
    auto h = co_await std::move(nx);
    if (!h) {
      // A protocol error keeps its own code, and an error that stems from the connection's end is
      // passed on as it is. Any other failure means the peer reset a stream that must stay open,
      // which is a connection error of its own.
      if (As<ProtocolError>(h.error()) || qc_->CloseError()) co_return Fail(h.error());
      co_return Fail(ConnError(kClosedCriticalStream, "control stream reset"));
    }
    if (!*h) co_return Fail(ConnError(kClosedCriticalStream, "control stream closed"));
    const uint64_t t = (*h)->type;
    if (first && t != kFrameSettings)
      co_return Fail(ConnError(kMissingSettings, "first frame is not SETTINGS"));
    if (t == kFrameSettings) {
      if (!first) co_return Fail(ConnError(kFrameUnexpected, "second SETTINGS"));
      first = false;
      // A SETTINGS payload may take up to 64 KiB; the bound keeps the peer from choosing how much
      // we buffer.
      auto pl = r->Payload(64 * 1024);
      auto p = co_await std::move(pl);
      if (!p) co_return Fail(p.error());
      auto st = DecodeSettings(*p);
      if (!st) co_return Fail(st.error());
      // HTTP datagrams ride on QUIC DATAGRAM frames (RFC 9297 section 2.1.1).
      if (st->h3_datagram && qc_->MaxDatagramPayload() == 0)
        co_return Fail(ConnError(kSettingsError, "H3_DATAGRAM without the QUIC datagram parameter"));
      {
        // Stored under the lock and announced after it, so a woken waiter doesn't run straight
        // into a held mutex.
        std::lock_guard lk(mu_);
        peer_settings_ = *st;
      }
      changed_.Notify();
      continue;
    }
    if (t == kFrameGoAway || t == kFrameMaxPushId || t == kFrameCancelPush) {
      // These three frames carry a single ID, a QUIC variable-length integer of at most 8 bytes,
      // so 16 bytes are plenty.
      auto pl = r->Payload(16);
      auto p = co_await std::move(pl);
      if (!p) co_return Fail(p.error());
      auto id = DecodeIdPayload(*p);
      if (!id) co_return Fail(id.error());
      // A server reads MAX_PUSH_ID and CANCEL_PUSH, checks that the ID decodes and then ignores
      // them, as it doesn't push. A client treats either one as an error of the connection.
      if (t == kFrameMaxPushId && !server_)
        co_return Fail(ConnError(kFrameUnexpected, "MAX_PUSH_ID from a server"));
      if (t == kFrameCancelPush && !server_)
        co_return Fail(ConnError(kIdError, "CANCEL_PUSH of a push never allowed"));
      if (t == kFrameGoAway) {
        if (auto g = OnPeerGoAway(*id); !g) co_return Fail(g.error());
        changed_.Notify();
      }
      continue;
    }
    if (t == kFrameData || t == kFrameHeaders || t == kFramePushPromise || IsHttp2OnlyFrame(t))
      co_return Fail(ConnError(kFrameUnexpected, fmt::format("frame 0x{:x} on the control stream", t)));
    // Unknown frame types are skipped (Next does).
  }
}

Result<void> Conn::OnPeerGoAway(uint64_t id) {
  std::lock_guard lk(mu_);
  // To a client the ID names a request stream, and client-opened bidirectional streams are
  // numbered 0, 4, 8 and so on, so 6 is refused. To a server it is a push ID, where any number
  // will do.
  if (!server_ && id % 4 != 0) return Fail(ConnError(kIdError, "GOAWAY names no client request stream"));
  // The ID may stay equal or fall, not rise: 8, then 4, then 4 is accepted, while 4 followed by 8
  // is an error.
  if (peer_goaway_ && id > *peer_goaway_) return Fail(ConnError(kIdError, "GOAWAY ID increased"));
  peer_goaway_ = id;
  return {};
}

net::Task<Result<void>> Conn::ReadQpack(uint64_t type, std::shared_ptr<quicio::Stream> s,
                                        std::vector<uint8_t> pending) {
  {
    std::lock_guard lk(mu_);
    // One flag for each direction, tested and set under one lock, so two streams of the same type
    // racing here can't both pass.
    bool& seen = type == kStreamQpackEncoder ? peer_encoder_ : peer_decoder_;
    if (seen) co_return Fail(ConnError(kStreamCreationError, "second QPACK stream"));
    seen = true;
  }
  const uint64_t err = type == kStreamQpackEncoder ? kQpackEncoderStreamError : kQpackDecoderStreamError;
  std::vector<uint8_t> buf(1024);
  for (bool first = true;; first = false) {
    // On the first turn bytes that came along with the stream type are parsed before any read.
    // Waiting for a read first could stall on an instruction that is already here.
    if (!first || pending.empty()) {
      auto rd = s->Read(buf);
      auto n = co_await std::move(rd);
      if (!n) {
        if (qc_->CloseError()) co_return Fail(n.error());
        co_return Fail(ConnError(kClosedCriticalStream, "QPACK stream closed"));
      }
      pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    size_t pos = 0;
    while (pos < pending.size()) {
      const uint8_t b = pending[pos];
      size_t p = pos;
      uint64_t v = 0;
      bool ok = false;
      if (type == kStreamQpackEncoder) {
        // With a capacity of 0 the only instruction allowed sets it to 0.
        if ((b & 0xe0) != 0x20) co_return Fail(ConnError(err, "dynamic table insertion"));
        // The low five bits start the capacity. Byte 0x20 gives 0 and passes; 0x21 gives 1 and
        // closes the connection.
        ok = ReadPrefixInt(pending, p, 5, v);
        if (ok && v != 0) co_return Fail(ConnError(err, "dynamic table capacity over the limit"));
      } else {
        // Stream cancellations are fine; acknowledgements and increments
        // speak of a dynamic table we never used.
        if ((b & 0xc0) != 0x40) co_return Fail(ConnError(err, "acknowledgement of an unused dynamic table"));
        // The low six bits start the stream ID: 0x44 cancels stream 4. The value isn't used, but
        // it must be parsed to find where the next instruction begins.
        ok = ReadPrefixInt(pending, p, 6, v);
      }
      // An integer that doesn't parse is either cut off by the end of the buffer or overlong. With
      // up to 10 bytes left it is taken as cut off and waits for the next read; with more it is
      // refused, which also bounds what pending can hold.
      if (!ok) {
        if (pending.size() - pos > 10) co_return Fail(ConnError(err, "malformed instruction"));
        break;
      }
      pos = p;
    }
    // Drops the instructions parsed whole and keeps the cut-off tail at the front, where the next
    // read appends to it.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
  }
}

net::Task<Result<Settings>> Conn::WaitPeerSettings(async::Context ctx) {
  // Keeps the connection alive while this coroutine is suspended, since PeerSettings works on a
  // plain this.
  auto self = shared_from_this();
  auto op = PeerSettings();
  co_return co_await async::Bind<Settings>(ctx, std::move(op));
}

net::Task<Result<Settings>> Conn::PeerSettings() {
  for (;;) {
    // The generation is taken before the state is looked at. If settings arrive between the check
    // and Wait, the generation has moved on and the wait doesn't miss them; taken later, that
    // notification could be lost.
    const auto gen = changed_.Generation();
    {
      std::lock_guard lk(mu_);
      if (peer_settings_) co_return *peer_settings_;
    }
    // Checked after the settings, so settings that did arrive are still returned once the
    // connection has closed.
    if (auto e = qc_->CloseError()) co_return Fail(*e);
    auto w = changed_.Wait(gen);
    if (!co_await std::move(w)) co_return Fail(errs::Canceled());
  }
}

net::Task<Result<uint64_t>> Conn::WaitPeerGoAway() {
  for (;;) {
    const auto gen = changed_.Generation();
    if (auto g = PeerGoAway()) co_return *g;
    if (auto e = qc_->CloseError()) co_return Fail(*e);
    auto w = changed_.Wait(gen);
    if (!co_await std::move(w)) co_return Fail(errs::Canceled());
  }
}

std::optional<uint64_t> Conn::PeerGoAway() const {
  std::lock_guard lk(mu_);
  return peer_goaway_;
}

uint64_t Conn::PeerMaxFieldSection() const {
  std::lock_guard lk(mu_);
  if (peer_settings_ && peer_settings_->max_field_section_size)
    return *peer_settings_->max_field_section_size;
  // Until the peer's settings arrive, or when they name no limit, sections of any size pass.
  // WriteFields therefore doesn't wait for SETTINGS.
  return UINT64_MAX;
}

net::Task<Result<void>> Conn::GoAway() {
  uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    // A server names the first request ID it won't serve: after streams 0, 4 and 8,
    // last_peer_request_ is 12. A client sends 0, a push ID, as it accepts no pushes.
    id = server_ ? last_peer_request_ : 0;
    // A repeated GOAWAY may not raise the ID, so the lower, earlier value wins. HandleStream
    // refuses streams from our_goaway_ up, under the same lock.
    if (our_goaway_ && id > *our_goaway_) id = *our_goaway_;
    our_goaway_ = id;
    goaway_sent_ = true;
  }
  std::vector<uint8_t> p, out;
  quic::Writer(p).Varint(id);
  AppendFrame(out, kFrameGoAway, p);
  auto w = control_->Write(out);
  if (auto r = co_await std::move(w); !r) co_return Fail(r.error());
  co_return Result<void>{};
}

void Conn::Close(uint64_t code, std::string reason) { qc_->CloseWithError(code, std::move(reason)); }

// Turns an error into its effect on the wire. A null stream suits callers that have no stream to
// reset; a stream error then has no effect here.
void Conn::Failed(const Error& e, quicio::Stream* s) {
  const auto* p = As<ProtocolError>(e);
  if (!p) return;  // the stream or connection already ended
  if (p->connection) {
    Close(p->code, e.Text());
  } else if (s) {
    s->CancelRead(p->code);
    s->CancelWrite(p->code);
  }
}

// ---- MessageStream ----

MessageStream::MessageStream(std::shared_ptr<Conn> conn, std::shared_ptr<quicio::Stream> s)
    : conn_(std::move(conn)), s_(std::move(s)), r_(s_) {
  RegisterDatagrams();
}

MessageStream::MessageStream(std::shared_ptr<Conn> conn, std::shared_ptr<quicio::Stream> s, FrameReader r)
    : conn_(std::move(conn)), s_(std::move(s)), r_(std::move(r)) {
  RegisterDatagrams();
}

// A stream left behind is given up in the directions still open, so the
// QUIC stream is released: a server that answered without reading the whole
// request stops it with H3_NO_ERROR; a client cancels.
MessageStream::~MessageStream() {
  if (datagrams_) conn_->Datagrams()->Unregister(s_->ID());
  if (in_ != In::Done) s_->CancelRead(conn_->IsServer() ? kNoError : kRequestCancelled);
  if (!write_closed_) s_->CancelWrite(kRequestCancelled);
}

// Applies the error and returns it unchanged, so callers can write Fail(Fault(...)) in one step. A
// stream error goes through Cancel rather than Failed, so that in_ and write_closed_ are updated
// too.
Error MessageStream::Fault(Error e) {
  const auto* p = As<ProtocolError>(e);
  if (p && !p->connection) {
    Cancel(p->code);
  } else {
    conn_->Failed(e, nullptr);
  }
  return e;
}

// Rejects what may not appear at any point of a request stream. HEADERS and DATA pass, because
// whether they fit depends on the position, so callers must deal with them first.
Result<void> MessageStream::CheckFrame(uint64_t type) {
  if (ControlOnly(type) || IsHttp2OnlyFrame(type))
    return Fail(ConnError(kFrameUnexpected, fmt::format("frame 0x{:x} on a request stream", type)));
  if (type == kFramePushPromise)
    return Fail(conn_->IsServer() ? ConnError(kFrameUnexpected, "PUSH_PROMISE from a client")
                                  : ConnError(kIdError, "PUSH_PROMISE without MAX_PUSH_ID"));
  return {};
}

net::Task<Result<void>> MessageStream::WriteFields(Fields f) {
  // Checked before anything is encoded or written, so after this failure the stream is untouched
  // and the caller may still send a smaller section.
  if (SectionSize(f) > conn_->PeerMaxFieldSection())
    co_return Fail(Error("h3: header section over the peer's limit"));
  auto block = EncodeFieldSection(f);
  std::vector<uint8_t> out;
  AppendFrame(out, kFrameHeaders, block);
  auto w = s_->Write(out);
  if (auto r = co_await std::move(w); !r) co_return Fail(r.error());
  co_return Result<void>{};
}

net::Task<Result<void>> MessageStream::WriteData(net::ConstBytes data) {
  // Empty data sends no frame at all, and it doesn't end the stream; that takes CloseWrite.
  if (data.empty()) co_return Result<void>{};
  std::vector<uint8_t> head;
  AppendFrameHeader(head, kFrameData, data.size());
  // Small bodies go in one write with their header.
  if (data.size() <= 4096) {
    head.insert(head.end(), data.begin(), data.end());
    auto w = s_->Write(head);
    if (auto r = co_await std::move(w); !r) co_return Fail(r.error());
    co_return Result<void>{};
  }
  // The frame header promises data.size() bytes, so the payload must be the next thing written.
  // Another write on this stream in between would be read by the peer as body bytes.
  auto wh = s_->Write(head);
  if (auto r = co_await std::move(wh); !r) co_return Fail(r.error());
  auto wd = s_->Write(data);
  if (auto r = co_await std::move(wd); !r) co_return Fail(r.error());
  co_return Result<void>{};
}

net::Task<Result<void>> MessageStream::CloseWrite() {
  // Set before the await, so the destructor won't cancel a write side that is already closing.
  write_closed_ = true;
  auto c = s_->CloseWrite();
  co_return co_await std::move(c);
}

std::shared_ptr<quicio::Connection> MessageStream::QuicConn() const {
  return conn_->Quic().shared_from_this();
}

// Marks both directions as finished, which keeps the destructor from resetting the stream a second
// time with a different code.
void MessageStream::Cancel(uint64_t code) {
  in_ = In::Done;
  write_closed_ = true;
  s_->CancelRead(code);
  s_->CancelWrite(code);
}

net::Task<Result<Fields>> MessageStream::ReadFields() {
  if (in_ != In::Headers) co_return Fail(Error("h3: header section already read"));
  const uint64_t limit = conn_->Cfg().max_field_section_size;
  for (;;) {
    auto nx = r_.Next();
    auto h = co_await std::move(nx);
    if (!h) co_return Fail(Fault(h.error()));
    if (!*h) co_return Fail(Fault(StreamError(kRequestIncomplete, "stream ended before the header section")));
    const uint64_t t = (*h)->type;
    if (t == kFrameHeaders) {
      // The announced length is checked before the payload is read. The same limit goes to
      // DecodeFieldSection as well, since a short encoded section can grow when decoded.
      if ((*h)->length > limit)
        co_return Fail(Fault(StreamError(kExcessiveLoad, "header section too large")));
      auto pl = r_.Payload(limit);
      auto p = co_await std::move(pl);
      if (!p) co_return Fail(Fault(p.error()));
      auto f = DecodeFieldSection(*p, limit);
      if (!f) co_return Fail(Fault(f.error()));
      in_ = In::Body;
      in_data_ = false;
      co_return std::move(*f);
    }
    if (t == kFrameData) co_return Fail(Fault(ConnError(kFrameUnexpected, "DATA before HEADERS")));
    if (auto ok = CheckFrame(t); !ok) co_return Fail(Fault(ok.error()));
  }
}

// Returns a positive count of bytes, or an error; EOF is the error for a regular end. DATA frame
// borders don't show: a frame with no payload is passed over, and trailers are read and stored on
// the way to EOF.
net::Task<Result<size_t>> MessageStream::ReadBody(net::Bytes buf) {
  if (in_ == In::Done) co_return Fail(errs::EOF_());
  if (in_ == In::Headers) co_return Fail(Error("h3: body read before the header section"));
  const uint64_t limit = conn_->Cfg().max_field_section_size;
  for (;;) {
    if (in_data_ && r_.PayloadLeft() > 0) {
      auto rd = r_.ReadPayload(buf);
      auto n = co_await std::move(rd);
      if (!n) co_return Fail(Fault(n.error()));
      // Counts over all DATA frames. With content-length 10, frames of 6 and 5 bytes fail here at
      // 11, while 6 and 3 fail at the end of the stream, where 9 is not 10.
      body_read_ += *n;
      if (expected_length_ && body_read_ > *expected_length_)
        co_return Fail(Fault(StreamError(kMessageError, "body longer than content-length")));
      if (*n > 0) co_return *n;
    }
    in_data_ = false;
    auto nx = r_.Next();
    auto h = co_await std::move(nx);
    if (!h) co_return Fail(Fault(h.error()));
    bool trailers_seen = false;
    if (*h && (*h)->type == kFrameHeaders) {
      if ((*h)->length > limit)
        co_return Fail(Fault(StreamError(kExcessiveLoad, "trailer section too large")));
      auto pl = r_.Payload(limit);
      auto p = co_await std::move(pl);
      if (!p) co_return Fail(Fault(p.error()));
      auto f = DecodeFieldSection(*p, limit);
      if (!f) co_return Fail(Fault(f.error()));
      if (auto ok = CheckTrailers(*f); !ok) co_return Fail(Fault(ok.error()));
      trailers_ = std::move(*f);
      trailers_seen = true;
      // Only unknown frames may follow the trailers.
      for (;;) {
        auto nx2 = r_.Next();
        // Reuses the outer h, so when this loop ends it holds the end of the stream and the code
        // below goes on to the length check.
        h = co_await std::move(nx2);
        if (!h) co_return Fail(Fault(h.error()));
        if (!*h) break;
        const uint64_t t = (*h)->type;
        if (t == kFrameData || t == kFrameHeaders)
          co_return Fail(Fault(ConnError(kFrameUnexpected, "frame after the trailers")));
        if (auto ok = CheckFrame(t); !ok) co_return Fail(Fault(ok.error()));
      }
    }
    if (trailers_seen || !*h) {
      if (expected_length_ && body_read_ != *expected_length_)
        co_return Fail(Fault(StreamError(kMessageError, "body shorter than content-length")));
      // From now on reads give EOF at once, and the destructor leaves the read side alone.
      in_ = In::Done;
      co_return Fail(errs::EOF_());
    }
    const uint64_t t = (*h)->type;
    if (t == kFrameData) {
      in_data_ = true;
      continue;
    }
    if (auto ok = CheckFrame(t); !ok) co_return Fail(Fault(ok.error()));
  }
}

// ---- client ----

net::Task<Result<std::shared_ptr<ClientConn>>> ClientConn::New(std::shared_ptr<quicio::Connection> qc,
                                                               Config cfg) {
  // Our control stream is set up before the caller gets the connection, so no request can be
  // opened through it ahead of Start.
  auto c = std::make_shared<ClientConn>(std::move(qc), cfg);
  auto st = c->Start();
  if (auto r = co_await std::move(st); !r) co_return Fail(r.error());
  async::Spawn(c->Quic().GetExecutor(), AcceptPeerBidi(c));
  co_return c;
}

net::Task<void> ClientConn::AcceptPeerBidi(std::shared_ptr<ClientConn> self) {
  for (;;) {
    auto acc = self->Quic().AcceptStream(true);
    auto s = co_await std::move(acc);
    if (!s) co_return;
    async::Spawn(self->Quic().GetExecutor(), OfferPeerBidi(self, *s));
  }
}

net::Task<void> ClientConn::OfferPeerBidi(std::shared_ptr<ClientConn> self,
                                          std::shared_ptr<quicio::Stream> s) {
  if (self->Cfg().take_bidi) {
    // A peek at the first frame type, as the server does.
    FrameReader first(s);
    auto st = first.StreamType();
    auto type = co_await std::move(st);
    if (type && *type && **type != kFrameHeaders && self->Cfg().take_bidi(**type, s, first.Buffered()))
      co_return;
  }
  // Reached when there is no hook, the type couldn't be read, the first frame is HEADERS or the
  // hook declined. Each of these closes the whole connection, not just the stream.
  self->Close(kStreamCreationError, "server-initiated bidirectional stream");
}

net::Task<Result<std::shared_ptr<ClientStream>>> ClientConn::OpenRequest(Request req) {
  // Any GOAWAY stops new requests, whatever ID it names. Requests already open carry on.
  if (PeerGoAway()) co_return Fail(ErrGoAway());
  auto open = Quic().OpenStreamSync(true);
  auto s = co_await std::move(open);
  if (!s) co_return Fail(s.error());
  auto m = std::make_unique<MessageStream>(shared_from_this(), *s);
  auto wf = m->WriteFields(RequestFields(req));
  if (auto r = co_await std::move(wf); !r) {
    m->Cancel(kRequestCancelled);
    co_return Fail(r.error());
  }
  auto cs = std::make_shared<ClientStream>(std::move(m));
  // Remembered for ReadResponse, which must know that the answer to HEAD has no body.
  cs->head_ = req.method == "HEAD";
  co_return cs;
}

net::Task<Result<void>> ClientStream::Finish(Fields trailers) {
  if (!trailers.empty()) {
    auto wf = m_->WriteFields(std::move(trailers));
    if (auto r = co_await std::move(wf); !r) co_return Fail(r.error());
  }
  auto c = m_->CloseWrite();
  co_return co_await std::move(c);
}

// Skips interim answers: for 103 followed by 200, the first turn calls ExpectMoreFields so that
// ReadFields may run again, and the second returns the 200.
net::Task<Result<Response>> ClientStream::ReadResponse() {
  for (;;) {
    auto rf = m_->ReadFields();
    auto f = co_await std::move(rf);
    if (!f) co_return Fail(f.error());
    auto resp = ParseResponse(*f);
    if (!resp) {
      m_->Cancel(kMessageError);
      co_return Fail(resp.error());
    }
    if (resp->status == 101) {
      m_->Cancel(kMessageError);
      co_return Fail(StreamError(kMessageError, "101 in HTTP/3"));
    }
    if (resp->status < 200) {
      m_->ExpectMoreFields();
      continue;
    }
    // HEAD and 204/304 answers carry no body whatever content-length says.
    if (!head_ && resp->status != 204 && resp->status != 304) {
      // Setting a length in the excluded cases would turn a correct answer into an error: a HEAD
      // answer with content-length 500 ends with 0 bytes read, and ReadBody would report a short
      // body.
      auto cl = ContentLength(resp->headers);
      m_->ExpectLength(*cl);
    }
    co_return std::move(*resp);
  }
}

namespace {
// Works for either side's stream, as it needs nothing but ReadBody. It holds a bare pointer, so
// the stream object must outlive the task.
template <class S>
net::Task<Result<std::vector<uint8_t>>> ReadAllOf(S* s) {
  std::vector<uint8_t> out, buf(16384);
  for (;;) {
    auto rd = s->ReadBody(buf);
    auto n = co_await std::move(rd);
    if (!n) {
      // EOF is how ReadBody reports a complete body; any other error discards what was collected.
      if (Is(n.error(), errs::EOF_())) co_return out;
      co_return Fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}
}  // namespace

net::Task<Result<std::vector<uint8_t>>> ClientStream::ReadAll() {
  auto op = ReadAllOf(this);
  co_return co_await std::move(op);
}

// ---- server ----

net::Task<Result<std::vector<uint8_t>>> ServerRequest::ReadAll() {
  auto op = ReadAllOf(this);
  co_return co_await std::move(op);
}

net::Task<Result<void>> ServerRequest::WriteResponse(Response r) {
  if (responded_ && r.status >= 200) co_return Fail(Error("h3: response already written"));
  // Set before the write, so even a failed attempt counts as the final answer and HandleStream
  // won't send a 500 after it. Statuses below 200 don't set it and may be sent repeatedly before
  // the final one.
  if (r.status >= 200) responded_ = true;
  auto wf = m_->WriteFields(ResponseFields(r));
  co_return co_await std::move(wf);
}

net::Task<Result<void>> ServerRequest::Finish(Fields trailers) {
  if (finished_) co_return Result<void>{};
  // A handler that finishes without answering sends a 200 with no headers. A second Finish does
  // nothing and succeeds, even if it brings trailers.
  if (!responded_) {
    auto wr = WriteResponse(Response{200, {}});
    if (auto r = co_await std::move(wr); !r) co_return Fail(r.error());
  }
  finished_ = true;
  if (!trailers.empty()) {
    auto wf = m_->WriteFields(std::move(trailers));
    if (auto r = co_await std::move(wf); !r) co_return Fail(r.error());
  }
  auto c = m_->CloseWrite();
  co_return co_await std::move(c);
}

net::Task<void> ServerConn::Serve(std::shared_ptr<ServerConn> self, Handler h) {
  auto st = self->Start();
  if (auto r = co_await std::move(st); !r) co_return;
  for (;;) {
    auto acc = self->Quic().AcceptStream(true);
    auto s = co_await std::move(acc);
    if (!s) co_return;
    // Marked by the packets that opened it: a request in 0-RTT may be a replay.
    const bool early = (*s)->Early();
    async::Spawn(self->Quic().GetExecutor(), HandleStream(self, h, *s, early));
  }
}

net::Task<void> ServerConn::HandleStream(std::shared_ptr<ServerConn> self, Handler h,
                                         std::shared_ptr<quicio::Stream> s, bool early) {
  const uint64_t id = s->ID();
  {
    std::lock_guard lk(self->mu_);
    // The check and the update below share one lock with GoAway, so a stream is either counted in
    // the ID we send or refused. After GOAWAY with 12, stream 8 is served and stream 12 is
    // rejected.
    if (self->our_goaway_ && id >= *self->our_goaway_) {
      s->CancelRead(kRequestRejected);
      s->CancelWrite(kRequestRejected);
      co_return;
    }
    // Streams may be handled out of order, hence the maximum: stream 8 sets 12, and stream 4
    // arriving later leaves it there.
    self->last_peer_request_ = std::max(self->last_peer_request_, id + 4);
  }
  FrameReader first(s);
  if (self->Cfg().take_bidi) {
    // A peek at the first frame type: anything but HEADERS may be taken.
    auto st = first.StreamType();
    auto type = co_await std::move(st);
    if (type && *type && **type != kFrameHeaders && self->Cfg().take_bidi(**type, s, first.Buffered()))
      co_return;
    // Puts the frame type back, so ReadFields sees the HEADERS frame from its start.
    first.Rewind();
  }
  auto m = std::make_unique<MessageStream>(self, s, std::move(first));
  auto rf = m->ReadFields();
  auto f = co_await std::move(rf);
  if (!f) co_return;  // already handled
  auto req = ParseRequest(*f);
  // Extended CONNECT only once we announced it (RFC 9220 section 3).
  if (!req || (!req->protocol.empty() && !self->Cfg().enable_connect_protocol)) {
    m->Cancel(kMessageError);
    co_return;
  }
  m->ExpectLength(*ContentLength(req->headers));
  req->early = early;
  auto sr = std::make_shared<ServerRequest>(std::move(*req), std::move(m));
  // With the option on, an early POST gets 425 and its handler doesn't run, so a replay has no
  // effect. An early GET goes to the handler, which can see req->early.
  if (early && self->Cfg().reject_unsafe_early && sr->Req().method != "GET" && sr->Req().method != "HEAD") {
    auto wr = sr->WriteResponse(Response{425, {}});
    if (auto r = co_await std::move(wr); r) {
      auto fin = sr->Finish();
      (void)co_await std::move(fin);
    }
    co_return;
  }
  auto run = h(sr);
  co_await std::move(run);
  if (!sr->finished_) {
    // The 500 has to be written before Finish, which would otherwise answer 200 for a handler that
    // gave no response.
    if (!sr->responded_) {
      auto wr = sr->WriteResponse(Response{500, {}});
      (void)co_await std::move(wr);
    }
    auto fin = sr->Finish();
    (void)co_await std::move(fin);
  }
}

net::Task<void> Server::Serve(std::shared_ptr<Server> self, std::shared_ptr<quicio::Endpoint> ep) {
  for (;;) {
    auto acc = ep->Accept();
    auto qc = co_await std::move(acc);
    if (!qc) co_return;
    auto sc = std::make_shared<ServerConn>(*qc, self->cfg_);
    {
      std::lock_guard lk(self->mu_);
      // The list holds weak references and so doesn't keep connections alive. Expired ones are
      // swept out at each accept, which keeps it from growing with every connection ever made.
      std::erase_if(self->conns_, [](const auto& w) { return w.expired(); });
      self->conns_.push_back(sc);
    }
    async::Spawn((*qc)->GetExecutor(), AcceptAndServe(self, sc));
  }
}

net::Task<void> Server::AcceptAndServe(std::shared_ptr<Server> self, std::shared_ptr<ServerConn> sc) {
  // On the connection's executor: the hook may touch the connection.
  if (self->cfg_.on_accept) {
    // Runs before Serve, so a refused connection closes without sending SETTINGS. A ProtocolError
    // from the hook supplies the close code; any other error closes with kInternalError.
    if (auto ok = self->cfg_.on_accept(sc->Quic()); !ok) {
      const auto* pe = As<ProtocolError>(ok.error());
      sc->Close(pe ? pe->code : kInternalError, ok.error().Text());
      co_return;
    }
  }
  auto serve = ServerConn::Serve(sc, self->handler_);
  co_await std::move(serve);
}

// Sends GOAWAY on each live connection and returns once these writes are done. It neither closes
// connections nor waits for running requests.
net::Task<void> Server::Shutdown() {
  std::vector<std::shared_ptr<ServerConn>> live;
  {
    // Strong references are collected under the lock and used after it, as GoAway suspends and
    // Serve needs the same mutex to add connections.
    std::lock_guard lk(mu_);
    for (auto& w : conns_)
      if (auto c = w.lock()) live.push_back(c);
  }
  for (auto& c : live) {
    auto g = c->GoAway();
    (void)co_await std::move(g);
  }
}

}  // namespace zarvo::h3
