#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include "engine/common/net/wrappers.h"
#include "engine/common/text/encoding.h"
#include "engine/common/text/time.h"
#include "engine/transport/simple-obfs/simpleobfs.h"

namespace zarvo::simpleobfs {

using net::Bytes;
using net::ConstBytes;
using net::Task;

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr size_t kResponseRead = 32768;

net::ConstBytes AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The bytes a wrapper read past its head and holds for the next reads;
// handed out before the stream is read again.
class HeldBytes : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;

  ConstBytes ReadCached() override {
    if (pending_.empty()) return {};
    cached_.assign(pending_.begin() + static_cast<ptrdiff_t>(off_), pending_.end());
    Drop();
    return cached_;
  }

 protected:
  bool Holding() const { return !pending_.empty(); }
  void Hold(std::vector<uint8_t> bytes) {
    pending_ = std::move(bytes);
    off_ = 0;
  }
  size_t Take(Bytes b) {
    size_t n = std::min(b.size(), pending_.size() - off_);
    std::memcpy(b.data(), pending_.data() + off_, n);
    off_ += n;
    if (off_ == pending_.size()) Drop();
    return n;
  }
  std::vector<uint8_t>& pending() { return pending_; }
  void Drop() {
    pending_.clear();
    pending_.shrink_to_fit();
    off_ = 0;
  }

 private:
  std::vector<uint8_t> pending_, cached_;
  size_t off_ = 0;
};

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// ---- client ----

class HTTPObfs final : public HeldBytes {
 public:
  HTTPObfs(net::ConnPtr c, std::string host, std::string port, const Env& env)
      : HeldBytes(std::move(c)), host_(std::move(host)), port_(std::move(port)), env_(env) {}

  Task<Result<size_t>> Read(Bytes b) override {
    for (;;) {
      if (Holding()) co_return Take(b);
      if (!firstResponse_) {
        auto n = co_await conn_->Read(b);
        co_return n;
      }
      std::vector<uint8_t> head(kResponseRead);
      auto n = co_await conn_->Read(head);
      if (!n) co_return Fail(n.error());
      std::string_view got(reinterpret_cast<const char*>(head.data()), *n);
      size_t end = got.find(kHeadEnd);
      // The whole head must come with the first read; the answer's status
      // and fields are not looked at.
      if (end == std::string_view::npos) co_return Fail(errs::EOF_());
      firstResponse_ = false;
      end += kHeadEnd.size();
      Hold({head.begin() + static_cast<ptrdiff_t>(end), head.begin() + static_cast<ptrdiff_t>(*n)});
    }
  }

  Task<Result<size_t>> Write(ConstBytes b) override {
    if (!firstRequest_) {
      auto n = co_await conn_->Write(b);
      co_return n;
    }
    // The request carries no more body than a server holds (kMaxRequestBody);
    // the rest follows raw, as any later write would.
    ConstBytes body = b.first(std::min(b.size(), kMaxRequestBody));
    const std::string req = detail::MakeHTTPRequest(body, host_, port_, env_);
    firstRequest_ = false;
    auto w = co_await conn_->Write(AsBytes(req));
    if (!w) co_return Fail(w.error());
    if (body.size() < b.size()) {
      auto rest = co_await conn_->Write(b.subspan(body.size()));
      if (!rest) co_return Fail(rest.error());
    }
    co_return b.size();
  }

  bool ReaderReplaceable() const override { return !firstResponse_ && !Holding(); }
  bool ReaderPossiblyReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return !firstRequest_; }

 private:
  const std::string host_, port_;
  const Env& env_;
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

// ---- server ----

class HTTPObfsServer final : public HeldBytes {
 public:
  HTTPObfsServer(net::ConnPtr c, const Env& env) : HeldBytes(std::move(c)), env_(env) {}

  Task<Result<size_t>> Read(Bytes b) override {
    for (;;) {
      if (Holding()) co_return Take(b);
      if (!firstRequest_) {
        auto n = co_await conn_->Read(b);
        co_return n;
      }
      firstRequest_ = false;
      auto accepted = co_await ReadRequest();
      if (!accepted) co_return Fail(accepted.error());
      if (!*accepted) co_return Fail(errs::EOF_());
    }
  }

  Task<Result<size_t>> Write(ConstBytes b) override {
    if (firstResponse_) {
      const std::string resp = detail::MakeHTTPResponse(env_);
      // A failed answer is tried again with the next write.
      auto w = co_await conn_->Write(AsBytes(resp));
      if (!w) co_return Fail(w.error());
      firstResponse_ = false;
    }
    if (b.empty()) co_return 0;
    auto n = co_await conn_->Write(b);
    co_return n;
  }

  bool ReaderReplaceable() const override { return !firstRequest_ && !Holding(); }
  bool ReaderPossiblyReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return !firstResponse_; }

 private:
  // Reads one request: true with the body and whatever followed it in
  // pending_, false for a refused request, an error for bytes that are no
  // request at all.
  Task<Result<bool>> ReadRequest() {
    std::vector<uint8_t> head(kMaxRequestHead);
    size_t got = 0;
    std::optional<detail::RequestHead> req;
    while (!req) {
      // A head that does not fit the read buffer is refused like a wrong one.
      if (got == head.size()) co_return false;
      auto n = co_await conn_->Read(Bytes(head).subspan(got));
      if (!n) co_return Fail(got > 0 && Is(n.error(), errs::EOF_()) ? errs::UnexpectedEOF() : n.error());
      got += *n;
      auto p = detail::ParseRequestHead(ConstBytes(head).first(got));
      if (!p) co_return Fail(p.error());
      req = *p;
    }
    if (req->method != "GET" || req->connection != "Upgrade") co_return false;
    // The declared body is held whole: a bound keeps a client from making
    // the server hold as much as it likes.
    if (req->contentLength > kMaxRequestBody) co_return false;
    Hold(
        {head.begin() + static_cast<ptrdiff_t>(req->headLength), head.begin() + static_cast<ptrdiff_t>(got)});
    if (pending().size() < req->contentLength) {
      const size_t have = pending().size();
      pending().resize(req->contentLength);
      auto r = co_await net::ReadFull(conn_, Bytes(pending()).subspan(have));
      if (!r) {
        Drop();
        co_return Fail(Is(r.error(), errs::EOF_()) ? errs::UnexpectedEOF() : r.error());
      }
    }
    co_return true;
  }

  const Env& env_;
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

}  // namespace

net::ConnPtr NewHTTPObfs(net::ConnPtr conn, std::string host, std::string port, const Env& env) {
  return std::make_shared<HTTPObfs>(std::move(conn), std::move(host), std::move(port), env);
}

net::ConnPtr NewHTTPObfsServer(net::ConnPtr conn, const Env& env) {
  return std::make_shared<HTTPObfsServer>(std::move(conn), env);
}

namespace detail {

std::string MakeHTTPRequest(std::span<const uint8_t> body, std::string_view host, std::string_view port,
                            const Env& env) {
  std::array<uint8_t, 16> key{};
  env.Random(key);
  const int minor = env.Intn(54), patch = env.Intn(2);
  std::string h(host);
  if (port != "80") {
    h += ':';
    h += port;
  }
  // The layout of a standard HTTP/1.1 request writer: Host, User-Agent,
  // the length, then the other fields in name order.
  std::string out;
  out.reserve(256 + body.size());
  out += "GET / HTTP/1.1\r\nHost: ";
  out += h;
  out += "\r\nUser-Agent: curl/7." + std::to_string(minor) + "." + std::to_string(patch) + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: Upgrade\r\nSec-Websocket-Key: ";
  out += text::URLEncoding.EncodeToString(std::span<const uint8_t>(key));
  out += "\r\nUpgrade: websocket\r\n\r\n";
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
  return out;
}

std::string MakeHTTPResponse(const Env& env) {
  std::array<uint8_t, 16> key{};
  env.Random(key);
  const std::string date =
      text::Time::FromSys(env.LocalClock->Now()).Local().Format("Mon, 02 Jan 2006 15:04:05 MST");
  return "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1." + std::to_string(env.NginxVersion.first) +
         "." + std::to_string(env.NginxVersion.second) + "\r\nDate: " + date +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         text::URLEncoding.EncodeToString(std::span<const uint8_t>(key)) + "\r\n\r\n";
}

Result<std::optional<RequestHead>> ParseRequestHead(std::span<const uint8_t> in) {
  std::string_view all(reinterpret_cast<const char*>(in.data()), in.size());
  RequestHead h;
  bool first = true, haveLength = false, haveConnection = false;
  size_t pos = 0;
  for (;;) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string_view::npos) return std::optional<RequestHead>{};
    std::string_view line = all.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (first) {
      first = false;
      size_t s1 = line.find(' ');
      size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
      if (s1 == 0 || s2 == std::string_view::npos || s2 == s1 + 1)
        return Fail(Error("malformed HTTP request \"" + std::string(line) + "\""));
      std::string_view proto = line.substr(s2 + 1);
      if (proto.size() != 8 || !proto.starts_with("HTTP/1.") || proto[7] < '0' || proto[7] > '9')
        return Fail(Error("malformed HTTP version \"" + std::string(proto) + "\""));
      h.method = std::string(line.substr(0, s1));
      continue;
    }
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t')
      return Fail(Error("malformed MIME header line: " + std::string(line)));
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos)
      return Fail(Error("malformed MIME header line: " + std::string(line)));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (EqualFold(name, "Connection")) {
      if (!haveConnection) h.connection = std::string(value);
      haveConnection = true;
    } else if (EqualFold(name, "Content-Length")) {
      size_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (value.empty() || ec != std::errc() || p != value.data() + value.size())
        return Fail(Error("bad Content-Length \"" + std::string(value) + "\""));
      if (haveLength && v != h.contentLength)
        return Fail(Error("http: message cannot contain multiple Content-Length headers"));
      haveLength = true;
      h.contentLength = v;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      // Clients of this disguise declare a length; a chunked body is not
      // taken.
      return Fail(Error("unsupported transfer encoding: \"" + std::string(value) + "\""));
    }
  }
  h.headLength = pos;
  return std::optional<RequestHead>{std::move(h)};
}

}  // namespace detail

}  // namespace zarvo::simpleobfs
