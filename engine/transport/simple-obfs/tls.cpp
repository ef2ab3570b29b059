#include <algorithm>
#include <array>
#include <chrono>

#include "engine/common/net/wrappers.h"
#include "engine/transport/simple-obfs/simpleobfs.h"

namespace zarvo::simpleobfs {

using net::Bytes;
using net::ConstBytes;
using net::Task;

namespace {

// What the first read of each side skips before the length of the record
// that carries data: the client the server hello record (96 bytes), the
// ChangeCipherSpec (6) and the handshake record's type and version (3); the
// server the ClientHello up to the session ticket's type (140). Every later
// record: type and version.
constexpr size_t kClientFirstSkip = 105;
constexpr size_t kServerFirstSkip = 140;
constexpr size_t kRecordSkip = 3;
// The rest of the ClientHello behind the ticket: the server name
// extension's type, lengths and name type (7), then the name, then the
// five fixed extensions (66).
constexpr size_t kNameExtSkip = 7;
constexpr size_t kFixedExtsLen = 66;

constexpr std::array<uint8_t, 58> kCipherSuites = {
    0x00, 0x38, 0xC0, 0x2C, 0xC0, 0x30, 0x00, 0x9F, 0xCC, 0xA9, 0xCC, 0xA8, 0xCC, 0xAA, 0xC0,
    0x2B, 0xC0, 0x2F, 0x00, 0x9E, 0xC0, 0x24, 0xC0, 0x28, 0x00, 0x6B, 0xC0, 0x23, 0xC0, 0x27,
    0x00, 0x67, 0xC0, 0x0A, 0xC0, 0x14, 0x00, 0x39, 0xC0, 0x09, 0xC0, 0x13, 0x00, 0x33, 0x00,
    0x9D, 0x00, 0x9C, 0x00, 0x3D, 0x00, 0x3C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0xFF};

constexpr std::array<uint8_t, kFixedExtsLen> kClientFixedExts = {
    // EC point formats
    0x00, 0x0B, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,
    // supported groups
    0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,
    // signature algorithms
    0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02, 0x05,
    0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02,
    0x02, 0x03,
    // encrypt-then-MAC, extended master secret
    0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00};

void Put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
// Appends in place, as PutRandom does: the hellos are built into a buffer
// reserved for their whole size.
void PutBytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  const size_t at = out.size();
  out.resize(at + b.size());
  std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}
void PutBytes(std::vector<uint8_t>& out, std::initializer_list<uint8_t> b) {
  PutBytes(out, std::span<const uint8_t>(b.begin(), b.size()));
}
void PutRandom(std::vector<uint8_t>& out, size_t n, const Env& env) {
  size_t at = out.size();
  out.resize(at + n);
  env.Random(std::span<uint8_t>(out).subspan(at));
}

uint32_t UnixSeconds(const constant::Clock& c) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count();
  return static_cast<uint32_t>(s);
}

std::vector<uint8_t> AppDataRecord(ConstBytes chunk) {
  std::vector<uint8_t> out;
  out.reserve(5 + chunk.size());
  out.insert(out.end(), {0x17, 0x03, 0x03});
  Put16(out, chunk.size());
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

// Both halves: records of application data after the hellos. The side
// differs in its hello and in how much the first read skips.
class TLSConn : public net::ConnWrapper {
 public:
  TLSConn(net::ConnPtr c, const Env& env, bool server)
      : ConnWrapper(std::move(c)), env_(env), server_(server) {}

  Task<Result<size_t>> Write(ConstBytes b) override {
    for (size_t at = 0; at < b.size();) {
      ConstBytes chunk = b.subspan(at, std::min(kMaxChunk, b.size() - at));
      std::vector<uint8_t> out;
      if (!helloSent_) {
        out = Hello(chunk);
        helloSent_ = true;
      } else {
        out = AppDataRecord(chunk);
      }
      auto w = co_await conn_->Write(out);
      if (!w) co_return Fail(w.error());
      at += chunk.size();
    }
    co_return b.size();
  }

  // Resumable: a read that fails part way (a read deadline ending the
  // tunnel's first-byte wait, say) keeps the header bytes it got and where
  // it stood, so the next read carries on in step with the records.
  Task<Result<size_t>> Read(Bytes b) override {
    if (b.empty()) co_return 0;
    for (;;) {
      if (remain_ > 0) co_return co_await ReadBody(b);
      auto h = co_await ReadHeader();
      if (!h) co_return Fail(h.error());
      // A record without data is read past.
    }
  }

 protected:
  virtual std::vector<uint8_t> Hello(ConstBytes chunk) = 0;
  const Env& env_;

 private:
  enum class Stage { FirstRecord, OtherExts, Record };

  static size_t Get16(const uint8_t* p) { return size_t{p[0]} << 8 | p[1]; }

  // Reads until head_ holds n bytes; what a failing read got stays there.
  Task<Result<void>> FillHead(size_t n) {
    while (headGot_ < n) {
      auto r = co_await conn_->Read(Bytes(head_).subspan(headGot_, n - headGot_));
      if (!r) co_return Fail(headGot_ > 0 && Is(r.error(), errs::EOF_()) ? errs::UnexpectedEOF() : r.error());
      headGot_ += *r;
    }
    co_return Result<void>{};
  }

  // The next record's header up to its length (into remain_). The server
  // first passes over the rest of the ClientHello behind the ticket: the
  // server name extension (the name into the scratch bound of
  // kMaxServerName; a longer one is no hello a client of this disguise
  // sends) and the fixed extensions.
  Task<Result<void>> ReadHeader() {
    if (stage_ == Stage::OtherExts) {
      if (auto r = co_await FillHead(kNameExtSkip + 2); !r) co_return r;
      const size_t n = Get16(&head_[kNameExtSkip]);
      if (n > kMaxServerName) co_return Fail(errs::EOF_());
      if (auto r = co_await FillHead(kNameExtSkip + 2 + n + kFixedExtsLen); !r) co_return r;
      headGot_ = 0;
      stage_ = Stage::Record;
    }
    const bool first = stage_ == Stage::FirstRecord;
    const size_t skip = first ? (server_ ? kServerFirstSkip : kClientFirstSkip) : kRecordSkip;
    if (auto r = co_await FillHead(skip + 2); !r) co_return r;
    remain_ = Get16(&head_[skip]);
    headGot_ = 0;
    stage_ = first && server_ ? Stage::OtherExts : Stage::Record;
    co_return Result<void>{};
  }

  // The current record's data: all of what b takes when it takes the rest
  // of the record, else what one read gives. Bytes already read are handed
  // out even when a later read fails.
  Task<Result<size_t>> ReadBody(Bytes b) {
    if (b.size() < remain_) {
      auto n = co_await conn_->Read(b);
      if (!n) co_return Fail(Is(n.error(), errs::EOF_()) ? errs::UnexpectedEOF() : n.error());
      remain_ -= *n;
      co_return *n;
    }
    const size_t want = remain_;
    size_t got = 0;
    while (got < want) {
      auto n = co_await conn_->Read(b.subspan(got, want - got));
      if (!n) {
        if (got > 0) break;
        co_return Fail(Is(n.error(), errs::EOF_()) ? errs::UnexpectedEOF() : n.error());
      }
      got += *n;
      remain_ -= *n;
    }
    co_return got;
  }

  static constexpr size_t kHeadMax =
      std::max(kServerFirstSkip + 2, kNameExtSkip + 2 + kMaxServerName + kFixedExtsLen);

  const bool server_;
  size_t remain_ = 0;  // data left in the current record
  Stage stage_ = Stage::FirstRecord;
  std::array<uint8_t, kHeadMax> head_{};
  size_t headGot_ = 0;
  bool helloSent_ = false;
};

class TLSObfs final : public TLSConn {
 public:
  TLSObfs(net::ConnPtr c, std::string server, const Env& env)
      : TLSConn(std::move(c), env, false), server_(std::move(server)) {}

 protected:
  std::vector<uint8_t> Hello(ConstBytes chunk) override {
    return detail::MakeClientHello(chunk, server_, UnixSeconds(*env_.Clock), env_);
  }

 private:
  const std::string server_;
};

class TLSObfsServer final : public TLSConn {
 public:
  TLSObfsServer(net::ConnPtr c, const Env& env) : TLSConn(std::move(c), env, true) {}

 protected:
  std::vector<uint8_t> Hello(ConstBytes chunk) override {
    return detail::MakeServerHello(chunk, UnixSeconds(*env_.LocalClock), env_);
  }
};

}  // namespace

net::ConnPtr NewTLSObfs(net::ConnPtr conn, std::string server, const Env& env) {
  return std::make_shared<TLSObfs>(std::move(conn), std::move(server), env);
}

net::ConnPtr NewTLSObfsServer(net::ConnPtr conn, const Env& env) {
  return std::make_shared<TLSObfsServer>(std::move(conn), env);
}

namespace detail {

std::vector<uint8_t> MakeClientHello(std::span<const uint8_t> ticket, std::string_view server, uint32_t now,
                                     const Env& env) {
  const size_t m = ticket.size(), n = server.size();
  std::vector<uint8_t> out;
  out.reserve(217 + m + n);
  PutBytes(out, {0x16, 0x03, 0x01});
  Put16(out, 212 + m + n);
  PutBytes(out, {0x01, 0x00});
  Put16(out, 208 + m + n);
  PutBytes(out, {0x03, 0x03});
  Put32(out, now);
  PutRandom(out, 28, env);
  out.push_back(0x20);
  PutRandom(out, 32, env);
  PutBytes(out, kCipherSuites);
  PutBytes(out, {0x01, 0x00});
  Put16(out, 79 + m + n);
  // session ticket
  PutBytes(out, {0x00, 0x23});
  Put16(out, m);
  PutBytes(out, ticket);
  // server name
  PutBytes(out, {0x00, 0x00});
  Put16(out, n + 5);
  Put16(out, n + 3);
  out.push_back(0x00);
  Put16(out, n);
  PutBytes(out, std::span(reinterpret_cast<const uint8_t*>(server.data()), server.size()));
  PutBytes(out, kClientFixedExts);
  return out;
}

std::vector<uint8_t> MakeServerHello(std::span<const uint8_t> data, uint32_t now, const Env& env) {
  std::vector<uint8_t> out;
  out.reserve(107 + data.size());
  PutBytes(out, {0x16, 0x03, 0x01, 0x00, 0x5B, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03});
  Put32(out, now);
  PutRandom(out, 28, env);
  out.push_back(0x20);
  PutRandom(out, 32, env);
  PutBytes(out, {0xCC, 0xA8, 0x00});
  // The extensions' length reads zero although the 15 bytes behind it are
  // counted by the handshake length: peers expect exactly this.
  PutBytes(out, {0x00, 0x00});
  PutBytes(out, {0xFF, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
  PutBytes(out, {0x14, 0x03, 0x03, 0x00, 0x01, 0x01});
  PutBytes(out, {0x16, 0x03, 0x03});
  Put16(out, data.size());
  PutBytes(out, data);
  return out;
}

}  // namespace detail

}  // namespace zarvo::simpleobfs
