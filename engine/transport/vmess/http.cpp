#include "engine/transport/vmess/http.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "engine/common/text/unicode.h"
#include "engine/common/url/url.h"
#include "engine/transport/vmess/internal.h"

namespace zarvo::vmess {

namespace {

using internal::AsBytes;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The disguised connection. The two directions keep separate state: the
// writer owns `written_`, the reader owns `reader_` and `read_err_`.
class HTTPConn final : public net::ConnWrapper {
 public:
  HTTPConn(net::ConnPtr c, HTTPConfig cfg) : ConnWrapper(std::move(c)), cfg_(std::move(cfg)) {}

  Task<Result<size_t>> Read(net::Bytes p) override {
    if (!reader_) {
      if (read_err_) co_return Fail(*read_err_);
      auto br = net::BufferedConn::New(conn_);
      auto head = co_await detail::ReadHead(br, kMaxResponseHead, ErrResponseHeadTooLarge());
      if (!head) {
        read_err_ = head.error();
        co_return Fail(head.error());
      }
      reader_ = std::move(br);
    }
    co_return co_await reader_->Read(p);
  }

  Task<Result<size_t>> Write(net::ConstBytes p) override {
    if (written_) co_return co_await conn_->Write(p);
    auto req = Request(p);
    if (!req) co_return Fail(req.error());
    auto w = co_await conn_->Write(AsBytes(*req));
    if (!w) co_return Fail(w.error());
    written_ = true;
    co_return p.size();
  }

  // Past the first exchange the layer changes nothing: a copy loop may go to
  // the stream beneath.
  bool ReaderReplaceable() const override { return reader_ && reader_->Buffered() == 0; }
  bool WriterReplaceable() const override { return written_; }
  net::ConstBytes ReadCached() override { return reader_ ? reader_->ReadCached() : net::ConstBytes{}; }

 private:
  Result<std::string> Request(net::ConstBytes body) const {
    std::string path = cfg_.Path.empty() ? "/" : cfg_.Path[detail::FastIndex(cfg_.Path.size())];
    std::string host = cfg_.Host;
    http::Header headers;
    for (const auto& [name, values] : cfg_.Headers) {
      if (values.empty()) continue;
      const std::string& v = values[detail::FastIndex(values.size())];
      std::string key = http::CanonicalHeaderKey(name);
      if (key == "Host") {
        host = v;
        continue;
      }
      headers.emplace_back(std::move(key), v);
    }
    auto u = url::Parse("http://" + host + path);
    if (!u) return Fail(u.error());
    std::string method = cfg_.Method.empty() ? "GET" : cfg_.Method;
    std::optional<uint64_t> length;
    // The writer leaves out a zero length except where a body is expected.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") length = body.size();
    std::string out = detail::WriteRequestHead(method, u->RequestURI(), host, headers, length);
    out.append(reinterpret_cast<const char*>(body.data()), body.size());
    return out;
  }

  HTTPConfig cfg_;
  bool written_ = false;
  std::shared_ptr<net::BufferedConn> reader_;
  std::optional<Error> read_err_;
};

}  // namespace

const Error& ErrResponseHeadTooLarge() {
  static const Error e("http header: response head too large");
  return e;
}

std::string ResponseHead::Get(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (text::AsciiEqualFold(k, name)) return v;
  return {};
}

net::ConnPtr StreamHTTPConn(net::ConnPtr conn, HTTPConfig cfg) {
  return std::make_shared<HTTPConn>(std::move(conn), std::move(cfg));
}

namespace detail {

uint64_t FastRand() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

size_t FastIndex(size_t n) { return n <= 1 ? 0 : static_cast<size_t>(FastRand() % n); }

size_t FindHeadEnd(std::string_view data, size_t* from) {
  size_t pos = from ? *from : 0;
  for (;;) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = data.substr(pos, nl - pos);
    if (pos > 0 && (line.empty() || line == "\r")) return nl + 1;
    pos = nl + 1;
  }
  if (from) *from = pos;
  return std::string_view::npos;
}

Task<Result<std::string>> ReadHead(std::shared_ptr<net::BufferedConn> c, size_t limit, Error too_large) {
  size_t scanned = 0;
  size_t want = 1;
  for (;;) {
    if (want > c->BufferSize()) c->Grow(want);
    if (auto p = co_await c->Peek(want); !p) {
      if (want > 1 && Is(p.error(), errs::EOF_())) co_return Fail(errs::UnexpectedEOF());
      co_return Fail(p.error());
    }
    auto all = co_await c->Peek(c->Buffered());
    if (!all) co_return Fail(all.error());
    std::string_view data(reinterpret_cast<const char*>(all->data()), all->size());
    size_t end = FindHeadEnd(data, &scanned);
    if (end != std::string_view::npos) {
      if (end > limit) co_return Fail(too_large);
      std::string head(data.substr(0, end));
      if (auto d = co_await c->Discard(end); !d) co_return Fail(d.error());
      co_return head;
    }
    if (data.size() >= limit) co_return Fail(too_large);
    want = data.size() + 1;
  }
}

Result<ResponseHead> ParseResponseHead(std::string_view head) {
  auto next_line = [&head]() {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  ResponseHead r;
  std::string_view status_line = next_line();
  size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos)
    return Fail(Errorf("malformed HTTP response {:?}", std::string(status_line)));
  r.Proto = status_line.substr(0, sp);
  std::string_view status = TrimSpace(status_line.substr(sp + 1));
  std::string_view code = status.substr(0, status.find(' '));
  if (!r.Proto.starts_with("HTTP/")) return Fail(Errorf("malformed HTTP version {:?}", r.Proto));
  if (code.size() != 3 || !std::ranges::all_of(code, [](char ch) { return ch >= '0' && ch <= '9'; }))
    return Fail(Errorf("malformed HTTP status code {:?}", std::string(code)));
  r.StatusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  r.Status = status;
  for (;;) {
    std::string_view line = next_line();
    if (line.empty()) break;
    if ((line.front() == ' ' || line.front() == '\t') && !r.Headers.empty()) {
      // A folded line continues the previous value.
      r.Headers.back().second += " " + std::string(TrimSpace(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return Fail(Errorf("malformed MIME header line: {}", std::string(line)));
    r.Headers.emplace_back(http::CanonicalHeaderKey(TrimSpace(line.substr(0, colon))),
                           std::string(TrimSpace(line.substr(colon + 1))));
  }
  return r;
}

std::string WriteRequestHead(std::string_view method, std::string_view request_uri, std::string_view host,
                             const http::Header& headers, std::optional<uint64_t> content_length) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, request_uri, host);
  auto ua = std::ranges::find_if(headers, [](const auto& h) { return text::AsciiEqualFold(h.first, "User-Agent"); });
  if (ua == headers.end())
    out += fmt::format("User-Agent: {}\r\n", kDefaultUserAgent);
  else if (!ua->second.empty())
    out += fmt::format("User-Agent: {}\r\n", ua->second);
  if (content_length) out += fmt::format("Content-Length: {}\r\n", *content_length);
  std::vector<const std::pair<std::string, std::string>*> rest;
  for (const auto& h : headers) {
    if (text::AsciiEqualFold(h.first, "Host") || text::AsciiEqualFold(h.first, "User-Agent") ||
        text::AsciiEqualFold(h.first, "Content-Length"))
      continue;
    rest.push_back(&h);
  }
  std::ranges::stable_sort(rest, {}, [](const auto* h) { return h->first; });
  for (const auto* h : rest) {
    // Header values never carry line breaks onto the wire.
    std::string v = h->second;
    std::ranges::replace_if(
        v, [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
    out += fmt::format("{}: {}\r\n", h->first, v);
  }
  out += "\r\n";
  return out;
}

}  // namespace detail

}  // namespace zarvo::vmess
