/*
 * Wraps a VLESS stream so that TLS traffic carried inside it can stop being encrypted twice.
 * FilterTLS watches payloads of both directions and records its findings in one shared
 * TrafficState. Write splits payloads with ReshapeBuffer, frames them with Pad, and uses those
 * findings to pick the command that ends framing. ReadFramed undoes the frames and acts on the
 * peer's command after the frame's content and padding are consumed. The two directions switch
 * independently: reader_ and writer_ start on the VLESS stream and move to netConn_ when their own
 * side goes direct.
 */
#include "engine/transport/vless/vision/vision.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "engine/common/text/format.h"
#include "engine/common/utils/utils.h"
#include "engine/log/log.h"
#include "engine/transport/vless/encryption/encryption.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/tlsengine/conn.h"

namespace zarvo::vision {

namespace {

constexpr uint8_t kTLSServerHandShakeStart[] = {0x16, 0x03, 0x03};
// Two bytes are enough here because a ClientHello record may carry 0x0301 as its version, while a
// ServerHello record carries 0x0303.
constexpr uint8_t kTLSClientHandShakeStart[] = {0x16, 0x03};
constexpr uint8_t kTLSApplicationDataStart[] = {0x17, 0x03, 0x03};
// The supported_versions extension as a TLS 1.3 ServerHello carries it: type 0x002b, length 2,
// value 0x0304.
constexpr uint8_t kTLS13SupportedVersions[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
constexpr uint16_t kTLS13CCM8 = 0x1305;
// The largest payload of one frame: a write of 8 KiB less the header.
constexpr size_t kMaxChunk = 8192 - 21;

// Where needle starts in hay; -1 when it does not.
long Find(ConstBytes hay, std::span<const uint8_t> needle, bool last = false) {
  // Also keeps the unsigned subtraction below from wrapping when hay is the shorter one.
  if (hay.size() < needle.size()) return -1;
  if (last) {
    // Walks down from the last position where needle still fits: 10 bytes and a needle of 3 start
    // at 7.
    for (size_t i = hay.size() - needle.size() + 1; i-- > 0;)
      if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<long>(i)))
        return static_cast<long>(i);
    return -1;
  }
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : static_cast<long>(it - hay.begin());
}

bool StartsWith(ConstBytes p, std::span<const uint8_t> prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

std::string SuiteText(uint16_t id) {
  std::string_view n = CipherSuiteName(id);
  return n.empty() ? text::Sprintf("0x%04X", id) : std::string(n);
}

// typeid on a reference to a polymorphic object names its dynamic type, so the log shows the
// concrete connection class, in the compiler's own spelling.
std::string TypeName(const net::Conn& c) { return typeid(c).name(); }

// b must hold at least 16 bytes; no length is checked here.
std::string UUIDString(ConstBytes b) {
  utils::UUID u;
  std::copy_n(b.begin(), 16, u.bytes.begin());
  return u.String();
}

}  // namespace

const Error& ErrNotTLS() {
  static const Error e("failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
  return e;
}

const Error& ErrNotTLS13() {
  static const Error e("XTLS Vision based on TLS 1.3 outer connection");
  return e;
}

// The empty result doubles as a test: FilterTLS refuses direct mode for a suite without a name
// here.
std::string_view CipherSuiteName(uint16_t id) {
  switch (id) {
    case 0x1301:
      return "TLS_AES_128_GCM_SHA256";
    case 0x1302:
      return "TLS_AES_256_GCM_SHA384";
    case 0x1303:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304:
      return "TLS_AES_128_CCM_SHA256";
    case 0x1305:
      return "TLS_AES_128_CCM_8_SHA256";
    default:
      return {};
  }
}

// Learns from one payload whether the inner traffic is TLS and which version the server chose.
// Findings live in s because a ServerHello may span several payloads and the other direction needs
// the result as well. Setting packetsToFilter to 0 ends inspection for both directions.
void FilterTLS(TrafficState& s, ConstBytes p) {
  if (s.packetsToFilter.load() <= 0) return;
  s.packetsToFilter.fetch_sub(1);
  const long L = static_cast<long>(p.size());
  long i = Find(p, kTLSServerHandShakeStart);
  // At least six bytes from the match are needed, since the handshake type sits at offset 5,
  // behind the record header.
  if (i >= 0 && L > i + 5) {
    if (StartsWith(p, kTLSServerHandShakeStart)) {
      s.isTLS = true;
      if (p[5] == 2) {  // ServerHello
        // Record length from header bytes 3 and 4, plus the 5 header bytes: 0x00 0x7A gives 122 +
        // 5 = 127 bytes still to be seen.
        s.remainingServerHello =
            (int{p[static_cast<size_t>(i) + 3]} << 8 | p[static_cast<size_t>(i) + 4]) + 5;
        s.isTLS12orAbove = true;
        // 79 is a ServerHello up to its compression byte with a 32-byte session id: 43 bytes
        // before the id length, then 1 + 32 + 2 + 1.
        if (L - i >= 79 && s.remainingServerHello.load() >= 79) {
          // Record header 5, handshake header 4, version 2 and random 32 put the session id length
          // at offset 43. The cipher suite follows the id, so an id of 32 bytes places it at 76
          // and 77.
          const long sid = p[static_cast<size_t>(i) + 43];
          // The id length comes from the peer and can be up to 255, so the bounds are checked
          // again with its real value.
          if (L >= i + sid + 46)
            s.cipher = static_cast<uint16_t>(p[static_cast<size_t>(i + sid + 44)] << 8 |
                                             p[static_cast<size_t>(i + sid + 45)]);
        }
      }
    }
  } else {
    i = Find(p, kTLSClientHandShakeStart);
    // Handshake type 1 is a ClientHello. It proves TLS but not the version, so isTLS12orAbove
    // stays as it is.
    if (i >= 0 && L > i + 5 && p[static_cast<size_t>(i) + 5] == 1) s.isTLS = true;
  }
  if (const int remaining = s.remainingServerHello.load(); remaining > 0) {
    // A continuation payload normally has no handshake start, which leaves i at -1; the hello then
    // goes on from byte 0.
    const size_t start = static_cast<size_t>(std::max<long>(i, 0));
    size_t end = start + static_cast<size_t>(remaining);
    // With 127 bytes expected and a payload of 100, end becomes 100 and 27 remain, so the next
    // payload is searched in its first 27 bytes.
    if (end > p.size()) {
      end = p.size();
      s.remainingServerHello = remaining - static_cast<int>(end - start);
    } else {
      s.remainingServerHello = 0;
    }
    // The search stops at the end of the hello, so that later records cannot produce a match.
    if (Find(p.subspan(start, end - start), kTLS13SupportedVersions) >= 0) {
      const uint16_t cipher = s.cipher.load();
      // A cipher that was never read is still 0, which has no name, so enableXTLS stays off and
      // Write ends framing without going direct.
      if (!CipherSuiteName(cipher).empty() && cipher != kTLS13CCM8) s.enableXTLS = true;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength=%d， CipherSuite=%s", L, SuiteText(cipher));
      s.packetsToFilter = 0;
      return;
    }
    // The whole hello has gone by without the TLS 1.3 extension. enableXTLS stays false, so
    // framing ends with kCommandPaddingEnd.
    if (s.remainingServerHello.load() <= 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength=%d", L);
      s.packetsToFilter = 0;
      return;
    }
    log::Debugln("XTLS Vision found inconclusive server hello, packetLength=%d, remainingServerHelloBytes=%d",
                 L, s.remainingServerHello.load());
  }
  if (s.packetsToFilter.load() <= 0) log::Debugln("XTLS Vision stop filtering");
}

// The parts are views into p, in order and without copying, so p's memory must outlive them. An
// empty p yields one empty part. With no record start, 10,000 bytes become 4,096 and 5,904.
std::vector<ConstBytes> ReshapeBuffer(ConstBytes p) {
  std::vector<ConstBytes> out;
  while (p.size() >= kMaxChunk) {
    const long at = Find(p.first(kMaxChunk), kTLSApplicationDataStart, true);
    // The window holds the record start when it lies within the first
    // 8,171 bytes; a start at 8,171 itself is searched in the whole rest.
    long cut = at;
    if (cut < 0) {
      const long whole = Find(p, kTLSApplicationDataStart, true);
      cut = whole == static_cast<long>(kMaxChunk) ? whole : -1;
    }
    // Cutting at a record start makes the next part begin with the record header, which is what
    // Write looks for. The lower bound also rules out a cut at 0, which would never shorten p and
    // loop forever.
    const size_t n = (cut > 20 && cut <= static_cast<long>(kMaxChunk)) ? static_cast<size_t>(cut) : 4096;
    out.push_back(p.first(n));
    p = p.subspan(n);
  }
  out.push_back(p);
  return out;
}

Conn::Conn(net::ConnPtr vlessConn, vless::UUIDBytes uuid)
    : conn_(vlessConn), reader_(vlessConn), writer_(vlessConn), uuid_(uuid), rng_(std::random_device{}()) {}

// Walks down from transport and remembers the deepest supported encryption layer along with the
// stream beneath it. Each match clears the other two pointers, so at most one of ssl_, engine_ and
// common_ is set, and ReadFramed relies on that to pick the buffers to drain.
Result<std::shared_ptr<Conn>> Conn::New(net::ConnPtr vlessConn, net::ConnPtr transport,
                                        vless::UUIDBytes uuid) {
  std::shared_ptr<Conn> c(new Conn(std::move(vlessConn), uuid));
  net::Conn* layer = transport.get();
  while (layer) {
    if (auto* s = dynamic_cast<ssl::TlsConn*>(layer)) {
      c->ssl_ = s->shared_from_this();
      // The direct copy starts at the record that asks for it: what
      // follows is not ours to decrypt.
      s->SetReadOneRecord(true);
      c->engine_.reset();
      c->common_.reset();
      c->netConn_ = s->NetConn();
    } else if (auto* cc = dynamic_cast<encryption::CommonConn*>(layer)) {
      c->common_ = cc->shared_from_this();
      c->ssl_.reset();
      c->engine_.reset();
      c->netConn_ = cc->Below();
    } else if (auto* e = dynamic_cast<tlsengine::TlsConn*>(layer)) {
      c->engine_ = e->shared_from_this();
      c->ssl_.reset();
      c->common_.reset();
      // The stream beneath, kept alive by the TLS connection that owns it.
      c->netConn_ = net::ConnPtr(c->engine_, e->Upstream());
    }
    // Going further is allowed just while the layer says its reader can be bypassed; otherwise the
    // stream below would not carry the same bytes.
    if (!layer->Upstream() || !layer->ReaderReplaceable()) break;
    layer = layer->Upstream();
  }
  if (!c->ssl_ && !c->engine_ && !c->common_) {
    log::Warnln("vision: not a valid supported TLS connection: %s", TypeName(*transport));
    return Fail(ErrNotTLS());
  }
  bool complete = false;
  uint16_t version = 0;
  // A CommonConn has no TLS state to ask, so the version check does not apply to it.
  if (c->common_) return c;
  if (c->ssl_) {
    auto st = c->ssl_->State();
    complete = st.HandshakeComplete;
    version = st.Version;
  } else {
    auto st = c->engine_->GetConnectionState();
    complete = st.handshake_complete;
    version = st.version;
  }
  // The version is not settled before the handshake ends, so an unfinished one is logged and
  // accepted instead of being rejected.
  if (!complete) {
    log::Warnln("vision: TLS connection not handshake complete: %s", TypeName(*transport));
  } else if (version != 0x0304) {
    return Fail(ErrNotTLS13());
  }
  return c;
}

// Builds one frame: the UUID on the first call, command, 16-bit content length, 16-bit padding
// length, content, zero bytes. ReadFramed expects exactly this order. The payload must fit 16
// bits, which the parts from ReshapeBuffer do at 8,171 bytes or fewer.
std::vector<uint8_t> Conn::Pad(uint8_t command, ConstBytes payload, bool tlsPadding) {
  const size_t n = payload.size();
  size_t padding = 0;
  if (n < 900) {
    // Hides the telltale sizes of short handshake messages: a payload of 200 gets 700 to 1,199
    // bytes of padding, so content and padding add up to 900 to 1,399.
    padding = tlsPadding ? std::uniform_int_distribution<size_t>(0, 499)(rng_) + 900 - n
                         : std::uniform_int_distribution<size_t>(0, 255)(rng_);
  }
  std::vector<uint8_t> out;
  out.reserve(21 + n + padding);
  if (!uuidSent_.load()) {
    out.insert(out.end(), uuid_.begin(), uuid_.end());
    uuidSent_ = true;
  }
  out.push_back(command);
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>(padding >> 8));
  out.push_back(static_cast<uint8_t>(padding));
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(out.size() + padding, 0);
  log::Debugln("XTLS Vision write padding: command=%d, payloadLen=%d, paddingLen=%d", int{command}, n,
               padding);
  return out;
}

// Frames payloads until one part settles how framing ends; from then on bytes go unframed to
// writer_. The returned count covers the caller's bytes, not headers or padding.
Task<Result<size_t>> Conn::Write(ConstBytes buf) {
  if (!writeFilterApplicationData_) {
    auto w = writer_;
    auto n = co_await w->Write(buf);
    co_return n;
  }
  if (buf.empty()) {
    // The UUID (and, on a client, the VLESS request) without payload.
    auto frame = Pad(kCommandPaddingContinue, buf, true);
    auto w = writer_;
    auto n = co_await w->Write(frame);
    if (!n) co_return Fail(n.error());
    co_return size_t{0};
  }
  // Must run before the parts are framed, because the command for this very payload depends on the
  // flags it sets.
  FilterTLS(state_, buf);
  bool decided = false;
  for (ConstBytes chunk : ReshapeBuffer(buf)) {
    // Fetched again for each part, since the previous one may have moved writer_ to the raw
    // stream; the local copy also keeps the connection alive while the coroutine is suspended.
    auto w = writer_;
    if (decided) {
      auto n = co_await w->Write(chunk);
      if (!n) co_return Fail(n.error());
      continue;
    }
    uint8_t command = kCommandPaddingContinue;
    if (state_.isTLS.load() && chunk.size() > 6 && StartsWith(chunk, kTLSApplicationDataStart)) {
      // Application data means the inner handshake is over. Direct requires TLS 1.3 with an
      // accepted suite; otherwise framing ends but the outer layer stays in use.
      command = state_.enableXTLS.load() ? kCommandPaddingDirect : kCommandPaddingEnd;
      decided = true;
    } else if (!state_.isTLS12orAbove.load() && state_.packetsToFilter.load() <= 1) {
      // The inspection budget is nearly spent without a ServerHello, so the traffic is treated as
      // not worth padding. If writes alone use it, the seventh leaves 8 - 7 = 1 and ends framing.
      command = kCommandPaddingEnd;
      decided = true;
    }
    if (decided) writeFilterApplicationData_ = false;
    auto frame = Pad(command, chunk, state_.isTLS.load());
    auto n = co_await w->Write(frame);
    if (!n) co_return Fail(n.error());
    if (command == kCommandPaddingDirect) {
      // Switched after the frame has gone out through the old writer, because the peer must still
      // read the direct command through the outer layer.
      writer_ = netConn_;
      writeDirect_ = true;
      log::Debugln("XTLS Vision direct write start");
    }
  }
  co_return buf.size();
}

Task<Result<size_t>> Conn::Read(Bytes buf) {
  // Bytes drained from the outer layer must be delivered before the plain path may read the
  // stream, or data would arrive out of order.
  if (!readProcess_.load() && remainingAt_ >= remaining_.size()) {
    auto r = reader_;
    auto n = co_await r->Read(buf);
    co_return n;
  }
  auto n = co_await ReadFramed(buf);
  co_return n;
}

// A state machine whose position is kept in members, so a frame can be spread over many calls.
// Each pass serves drained bytes first, then frame content, then skips padding, and just then acts
// on the last command.
Task<Result<size_t>> Conn::ReadFramed(Bytes buf) {
  for (;;) {
    if (remainingAt_ < remaining_.size()) {
      const size_t n = std::min(buf.size(), remaining_.size() - remainingAt_);
      std::memcpy(buf.data(), remaining_.data() + remainingAt_, n);
      remainingAt_ += n;
      if (remainingAt_ >= remaining_.size()) {
        remaining_.clear();
        remainingAt_ = 0;
      }
      co_return n;
    }
    auto r = reader_;
    // Content goes straight into the caller's buffer, capped so that a read never runs into the
    // padding.
    if (readRemainingContent_ > 0) {
      const size_t want = std::min(readRemainingContent_, buf.size());
      auto n = co_await r->Read(buf.first(want));
      if (!n) co_return Fail(n.error());
      readRemainingContent_ -= *n;
      FilterTLS(state_, buf.first(*n));
      co_return *n;
    }
    std::array<uint8_t, 256> scratch{};
    // Padding has to be gone before the next header is parsed or the reader is switched, as both
    // count on standing at the frame's end.
    while (readRemainingPadding_ > 0) {
      auto n = co_await r->Read(Bytes(scratch).first(std::min(readRemainingPadding_, scratch.size())));
      if (!n) co_return Fail(n.error());
      readRemainingPadding_ -= *n;
    }
    if (!readProcess_.load()) {
      auto n = co_await r->Read(buf);
      co_return n;
    }
    switch (readLastCommand_.load()) {
      case kCommandPaddingContinue: {
        // The peer's first frame opens with 16 UUID bytes before the 5-byte header.
        // readLastCommand_ starts as Continue, so the first read lands here.
        const size_t len = readFilterUUID_ ? 21 : 5;
        std::array<uint8_t, 21> head{};
        if (auto h = co_await net::ReadFull(r, Bytes(head).first(len)); !h) co_return Fail(h.error());
        const uint8_t* p = head.data();
        if (readFilterUUID_) {
          readFilterUUID_ = false;
          if (!std::equal(uuid_.begin(), uuid_.end(), p)) {
            const std::string got = UUIDString(ConstBytes(p, 16));
            log::Errorln("XTLS Vision server responded unknown UUID: %s", got);
            co_return Fail(text::Errorf("XTLS Vision server responded unknown UUID: %s", got));
          }
          p += 16;
        }
        // The command is stored now but takes effect after this frame's content and padding. For
        // example 00 03 E8 01 2C means continue, 1,000 bytes of content, 300 of padding.
        readLastCommand_ = p[0];
        readRemainingContent_ = size_t{p[1]} << 8 | p[2];
        readRemainingPadding_ = size_t{p[3]} << 8 | p[4];
        log::Debugln("XTLS Vision read padding: command=%d, payloadLen=%d, paddingLen=%d", int{p[0]},
                     readRemainingContent_, readRemainingPadding_);
        continue;
      }
      case kCommandPaddingEnd:
        // reader_ is left alone: unframed data still comes through the outer layer.
        readProcess_ = false;
        continue;
      case kCommandPaddingDirect: {
        // What the outer TLS already holds comes first: its plaintext, then
        // the raw bytes it has not decrypted.
        if (ssl_) {
          remaining_ = ssl_->TakeBufferedPlaintext();
          std::vector<uint8_t> raw = ssl_->TakeBufferedRaw();
          remaining_.insert(remaining_.end(), raw.begin(), raw.end());
        } else if (common_) {
          remaining_ = common_->TakeInput();
          std::vector<uint8_t> raw = common_->TakeRawInput();
          remaining_.insert(remaining_.end(), raw.begin(), raw.end());
        } else if (engine_) {
          ConstBytes cached = engine_->ReadCached();
          remaining_.assign(cached.begin(), cached.end());
          ConstBytes raw = engine_->TakeRawInput();
          remaining_.insert(remaining_.end(), raw.begin(), raw.end());
        }
        remainingAt_ = 0;
        // Their buffers have been taken over and later reads bypass them; netConn_ holds the
        // stream from here on.
        ssl_.reset();
        engine_.reset();
        common_.reset();
        reader_ = netConn_;
        // Together with the Direct command this makes ReadDirect() true, which changes what
        // Upstream and Close act on.
        readProcess_ = false;
        log::Debugln("XTLS Vision direct read start");
        continue;
      }
      default: {
        const int cmd = readLastCommand_.load();
        log::Debugln("XTLS Vision read unknown command: %d", cmd);
        co_return Fail(text::Errorf("XTLS Vision read unknown command: %d", cmd));
      }
    }
  }
}

Task<Result<void>> Conn::CloseWrite() {
  auto w = writeDirect_.load() ? netConn_ : conn_;
  auto r = co_await w->CloseWrite();
  co_return r;
}

// One direct direction is enough to close the raw stream instead of the VLESS one.
void Conn::Close() {
  if (ReadDirect() || writeDirect_.load()) {
    netConn_->Close();
  } else {
    conn_->Close();
  }
}

// Set on both streams, because reads may move from one to the other while a deadline is pending.
// The result reported is that of conn_.
Result<void> Conn::SetReadDeadline(net::Deadline d) {
  if (netConn_) (void)netConn_->SetReadDeadline(d);
  return conn_->SetReadDeadline(d);
}

Result<void> Conn::SetWriteDeadline(net::Deadline d) {
  if (netConn_) (void)netConn_->SetWriteDeadline(d);
  return conn_->SetWriteDeadline(d);
}

// Once either direction is direct, callers walking the layers are led to the raw stream;
// ReaderReplaceable and WriterReplaceable tell them which direction may use it.
net::Conn* Conn::Upstream() const {
  if (writeDirect_.load() || ReadDirect()) return netConn_.get();
  return conn_.get();
}

}  // namespace zarvo::vision
