// tls1.2_ticket_auth: a connection dressed as a resumed TLS 1.2 session. The
// ClientHello's random and session id are signed with the key, the server's
// answer is checked the same way, and the data then travels in
// application-data records.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/common/net/wrappers.h"
#include "engine/transport/ssr/obfs/internal.h"

namespace zarvo::ssr::obfs {

namespace {

constexpr size_t kTicketReadSize = 32768;
constexpr size_t kMaxRecord = 65535;

Error TicketErrShort() { return Error("tls1.2_ticket_auth too short data"); }
Error TicketErrHmac() { return Error("tls1.2_ticket_auth hmac verifying failed"); }
Error TicketErrMagic() { return Error("tls1.2_ticket_auth incorrect magic number"); }

std::vector<uint8_t> Sign10(ConstBytes key, ConstBytes data) {
  auto mac = tools::HmacSHA1(key, data);
  mac.resize(10);
  return mac;
}

// Appends fixed bytes one by one (GCC 12 misjudges a range insert of a
// braced list into a reserved vector at -O2).
void Put(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) out.push_back(b);
}

void PackRecord(std::vector<uint8_t>& out, ConstBytes payload) {
  out.push_back(0x17);
  out.push_back(0x03);
  out.push_back(0x03);
  tools::PutBE16(out, static_cast<uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

// Records of 100 + PRNG[0,4096) bytes while more than 2,048 remain, then
// the rest.
void PackRecords(std::vector<uint8_t>& out, ConstBytes b, tools::Sources& rnd) {
  while (b.size() > 2048) {
    const size_t n = std::min<size_t>(b.size(), 100 + rnd.Intn(4096));
    PackRecord(out, b.first(n));
    b = b.subspan(n);
  }
  if (!b.empty()) PackRecord(out, b);
}

struct TicketShared {
  Base base;
  std::vector<uint8_t> clientID;  // 32 bytes
  std::vector<uint8_t> hmacKey;   // Key || clientID
};

class TicketConn final : public net::ConnWrapper {
 public:
  TicketConn(net::ConnPtr c, std::shared_ptr<const TicketShared> s)
      : ConnWrapper(std::move(c)), s_(std::move(s)) {}

  Task<Result<size_t>> Write(ConstBytes b) override {
    std::unique_lock lk(mu_);
    if (status_ == 8) {
      std::vector<uint8_t> out;
      PackRecords(out, b, *s_->base.Rand);
      if (!w_.Claim()) {
        (void)w_.Enqueue(out);
        co_return b.size();
      }
      lk.unlock();
      auto n = co_await conn_->Write(out);
      auto rest = co_await w_.Drain(conn_);
      if (!n) co_return Fail(n.error());
      if (!rest) co_return Fail(rest.error());
      co_return b.size();
    }
    if (!b.empty()) Hold(b);
    if (status_ == 0) {
      status_ = 1;
      const bool go = w_.Enqueue(ClientHello());
      lk.unlock();
      if (go) {
        auto d = co_await w_.Drain(conn_);
        if (!d) co_return Fail(d.error());
      }
    }
    co_return b.size();
  }

  Task<Result<size_t>> Read(Bytes b) override {
    if (b.empty()) co_return 0;
    if (rbuf_.empty()) rbuf_.resize(kTicketReadSize);
    for (;;) {
      if (!decoded_.empty()) co_return decoded_.Take(b);
      auto n = co_await conn_->Read(rbuf_);
      if (!n) co_return Fail(n.error());
      ConstBytes got(rbuf_.data(), *n);
      if (handshake_done_) {
        under_.Append(got);
        if (auto u = UnpackTicketRecords(under_, decoded_); !u) co_return Fail(u.error());
        continue;
      }
      if (auto ok = CheckTicketAnswer(s_->hmacKey, got); !ok) co_return Fail(ok.error());
      handshake_done_ = true;
      (void)co_await Finish();
    }
  }

 private:
  void Hold(ConstBytes b) {
    if (b.size() <= kMaxRecord) {
      PackRecord(held_, b);
    } else {
      // A 16-bit record length cannot carry it: cut as after the handshake.
      PackRecords(held_, b, *s_->base.Rand);
    }
  }

  // The finish message, then the held records.
  Task<Result<void>> Finish() {
    std::vector<uint8_t> out = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
    bool go = false;
    {
      std::lock_guard lk(mu_);
      s_->base.Rand->Append(out, 22);
      auto mac = Sign10(s_->hmacKey, out);
      out.insert(out.end(), mac.begin(), mac.end());
      out.insert(out.end(), held_.begin(), held_.end());
      held_.clear();
      status_ = 8;
      go = w_.Enqueue(out);
    }
    if (!go) co_return Result<void>{};
    auto d = co_await w_.Drain(conn_);
    co_return d;
  }

  std::string Host() const {
    std::string h = s_->base.Param.empty() ? s_->base.Host : s_->base.Param;
    if (!h.empty() && h.back() >= '0' && h.back() <= '9') h.clear();
    std::vector<std::string> list;
    std::string_view rest = h;
    for (;;) {
      size_t c = rest.find(',');
      list.emplace_back(rest.substr(0, c));
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
    return list[s_->base.Rand->Intn(list.size())];
  }

  std::vector<uint8_t> ClientHello() {
    tools::Sources& rnd = *s_->base.Rand;
    const std::string host = Host();
    const size_t n = host.size();
    const size_t t = 16 * (8 + rnd.Intn(17));
    const size_t h = 182 + n + t;
    std::vector<uint8_t> out;
    out.reserve(h + 9);
    Put(out, {0x16, 0x03, 0x01});
    tools::PutBE16(out, static_cast<uint16_t>(h + 4));
    Put(out, {0x01, 0x00});
    tools::PutBE16(out, static_cast<uint16_t>(h));
    Put(out, {0x03, 0x03});
    const size_t random_at = out.size();
    const auto now = static_cast<uint32_t>(rnd.Now());
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(now >> (8 * i)));
    rnd.Append(out, 18);
    auto mac = Sign10(s_->hmacKey, ConstBytes(out.data() + random_at, 22));
    out.insert(out.end(), mac.begin(), mac.end());
    out.push_back(0x20);
    out.insert(out.end(), s_->clientID.begin(), s_->clientID.end());
    out.insert(out.end(),
               {0x00, 0x1C, 0xC0, 0x2B, 0xC0, 0x2F, 0xCC, 0xA9, 0xCC, 0xA8, 0xCC, 0x14, 0xCC, 0x13, 0xC0,
                0x0A, 0xC0, 0x14, 0xC0, 0x09, 0xC0, 0x13, 0x00, 0x9C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0x0A});
    Put(out, {0x01, 0x00});
    tools::PutBE16(out, static_cast<uint16_t>(81 + n + t));
    Put(out, {0xFF, 0x01, 0x00, 0x01, 0x00});
    Put(out, {0x00, 0x00});
    tools::PutBE16(out, static_cast<uint16_t>(n + 5));
    tools::PutBE16(out, static_cast<uint16_t>(n + 3));
    out.push_back(0x00);
    tools::PutBE16(out, static_cast<uint16_t>(n));
    out.insert(out.end(), host.begin(), host.end());
    Put(out, {0x00, 0x17, 0x00, 0x00});
    Put(out, {0x00, 0x23});
    tools::PutBE16(out, static_cast<uint16_t>(t));
    rnd.Append(out, t);
    Put(out, {0x00, 0x0D, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05,
              0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03});
    Put(out, {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00});
    Put(out, {0x00, 0x12, 0x00, 0x00});
    Put(out, {0x75, 0x50, 0x00, 0x00});
    Put(out, {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
    Put(out, {0x00, 0x0A, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18});
    return out;
  }

  std::shared_ptr<const TicketShared> s_;
  std::mutex mu_;
  OrderedWriter w_{mu_};
  int status_ = 0;
  std::vector<uint8_t> held_;
  // The reader's own state.
  bool handshake_done_ = false;
  std::vector<uint8_t> rbuf_;
  tools::ByteQueue decoded_, under_;
};

class TLS12Ticket final : public Obfs {
 public:
  explicit TLS12Ticket(Base b) {
    auto s = std::make_shared<TicketShared>();
    s->clientID.resize(32);
    b.Rand->Fill(s->clientID);
    s->hmacKey = b.Key;
    s->hmacKey.insert(s->hmacKey.end(), s->clientID.begin(), s->clientID.end());
    s->base = std::move(b);
    s_ = std::move(s);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override {
    return std::make_shared<TicketConn>(std::move(c), s_);
  }

 private:
  std::shared_ptr<const TicketShared> s_;
};

}  // namespace

Result<void> UnpackTicketRecords(tools::ByteQueue& under, tools::ByteQueue& decoded) {
  while (under.size() > 5) {
    const uint8_t* p = under.data();
    if (p[0] != 0x17 || p[1] != 0x03 || p[2] != 0x03) {
      under.Clear();
      return Fail(TicketErrMagic());
    }
    const size_t len = tools::BE16(p + 3);
    if (under.size() < 5 + len) break;
    decoded.Append(ConstBytes(p + 5, len));
    under.Drop(5 + len);
  }
  return {};
}

Result<void> CheckTicketAnswer(ConstBytes key, ConstBytes answer) {
  if (answer.size() < 76) return Fail(TicketErrShort());
  auto first = Sign10(key, answer.subspan(11, 22));
  auto last = Sign10(key, answer.first(answer.size() - 10));
  const bool ok1 = std::equal(first.begin(), first.end(), answer.begin() + 33);
  const bool ok2 = std::equal(last.begin(), last.end(), answer.end() - 10);
  if (!ok1 || !ok2) return Fail(TicketErrHmac());
  return {};
}

namespace detail {
ObfsPtr NewTLS12Ticket(Base b) { return std::make_shared<TLS12Ticket>(std::move(b)); }
}  // namespace detail

}  // namespace zarvo::ssr::obfs
