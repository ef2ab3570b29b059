#include "engine/transport/sudoku/obfs/httpmask/httpmask.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/common/netip/netip.h"
#include "engine/common/text/encoding.h"

namespace zarvo::httpmask {

namespace {

constexpr std::array<std::string_view, 8> kUserAgents = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 "
    "Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Mobile "
    "Safari/537.36",
};
constexpr std::array<std::string_view, 4> kAccepts = {
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "application/json, text/plain, */*", "application/octet-stream", "*/*"};
constexpr std::array<std::string_view, 5> kAcceptLanguages = {
    "en-US,en;q=0.9", "en-GB,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7",
    "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7", "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"};
constexpr std::array<std::string_view, 3> kAcceptEncodings = {"gzip, deflate, br", "gzip, deflate",
                                                              "br, gzip, deflate"};
constexpr std::array<std::string_view, 3> kContentTypes = {"application/octet-stream",
                                                           "application/x-protobuf", "application/json"};

template <class T>
const auto& Pick(std::mt19937_64& rng, const T& table) {
  return table[std::uniform_int_distribution<size_t>(0, table.size() - 1)(rng)];
}

std::string_view TrimBlanks(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

void AppendCommonHeaders(std::string& b, std::string_view host, std::mt19937_64& rng) {
  b += "Host: ";
  b += host;
  b += "\r\nUser-Agent: ";
  b += Pick(rng, kUserAgents);
  b += "\r\nAccept: ";
  b += Pick(rng, kAccepts);
  b += "\r\nAccept-Language: ";
  b += Pick(rng, kAcceptLanguages);
  b += "\r\nAccept-Encoding: ";
  b += Pick(rng, kAcceptEncodings);
  b += "\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n";
}

// One generator per thread: header values need no cryptographic quality,
// and no two callers ever share one.
std::mt19937_64& ThreadRng() {
  thread_local std::mt19937_64 rng(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count() ^
                            static_cast<int64_t>(std::hash<std::thread::id>()(std::this_thread::get_id()))));
  return rng;
}

}  // namespace

BrowserHeaders RandomBrowserHeaders() {
  auto& rng = ThreadRng();
  BrowserHeaders h;
  h.UserAgent = Pick(rng, kUserAgents);
  h.Accept = Pick(rng, kAccepts);
  h.AcceptLanguage = Pick(rng, kAcceptLanguages);
  h.AcceptEncoding = Pick(rng, kAcceptEncodings);
  return h;
}

const Error& ErrHeaderTooLarge() {
  static const Error e("http header too large");
  return e;
}

const Error& ErrBufferFull() {
  static const Error e("bufio: buffer full");
  return e;
}

Task<Result<void>> BufReader::Fill() {
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  for (;;) {
    auto n = co_await c_->Read(net::Bytes{buf_.data() + w_, buf_.size() - w_});
    if (!n) co_return Fail(n.error());
    if (*n == 0) continue;
    w_ += *n;
    co_return Result<void>{};
  }
}

Task<Result<net::ConstBytes>> BufReader::Peek(size_t n) {
  while (w_ - r_ < n) {
    if (auto f = co_await Fill(); !f) co_return Fail(f.error());
  }
  co_return net::ConstBytes{buf_.data() + r_, n};
}

Task<BufReader::Line> BufReader::ReadLine() {
  Line line;
  size_t scanned = 0;
  for (;;) {
    auto avail = Buffered();
    auto it = std::find(avail.begin() + static_cast<std::ptrdiff_t>(scanned), avail.end(), '\n');
    if (it != avail.end()) {
      size_t n = static_cast<size_t>(it - avail.begin()) + 1;
      line.bytes.assign(avail.begin(), avail.begin() + static_cast<std::ptrdiff_t>(n));
      r_ += n;
      co_return line;
    }
    scanned = avail.size();
    if (avail.size() == buf_.size()) {
      line.bytes.assign(avail.begin(), avail.end());
      r_ = w_;
      line.err = ErrBufferFull();
      co_return line;
    }
    if (auto f = co_await Fill(); !f) {
      auto rest = Buffered();
      line.bytes.assign(rest.begin(), rest.end());
      r_ = w_;
      line.err = f.error();
      co_return line;
    }
  }
}

Task<Result<size_t>> BufReader::Read(net::Bytes p) {
  if (p.empty()) co_return 0;
  if (r_ == w_) co_return co_await c_->Read(p);
  size_t n = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), buf_.data() + r_, n);
  r_ += n;
  co_return n;
}

std::vector<uint8_t> BufReader::TakeBuffered() {
  std::vector<uint8_t> out(buf_.begin() + static_cast<std::ptrdiff_t>(r_),
                           buf_.begin() + static_cast<std::ptrdiff_t>(w_));
  r_ = w_ = 0;
  return out;
}

std::string BuildRandomRequestHeader(std::mt19937_64& rng, std::string_view host,
                                     std::string_view path_root) {
  std::string path = JoinPathRoot(path_root, Pick(rng, kPaths));
  std::string_view content_type = Pick(rng, kContentTypes);
  std::string b;
  b.reserve(1024);
  if (std::uniform_int_distribution<int>(0, 9)(rng) >= 2) {
    b += "POST " + path + " HTTP/1.1\r\n";
    AppendCommonHeaders(b, host, rng);
    b += "Content-Type: ";
    b += content_type;
    b += "\r\nContent-Length: ";
    b += std::to_string(std::uniform_int_distribution<int64_t>(4096, 10485760)(rng));
    if (std::uniform_int_distribution<int>(0, 1)(rng) == 0) b += "\r\nX-Requested-With: XMLHttpRequest";
    if (std::uniform_int_distribution<int>(0, 2)(rng) == 0)
      b += "\r\nReferer: https://" + TrimPortForHost(host) + "/";
    b += "\r\n\r\n";
  } else {
    b += "GET " + path + " HTTP/1.1\r\n";
    AppendCommonHeaders(b, host, rng);
    std::array<uint8_t, 16> key{};
    for (auto& k : key) k = static_cast<uint8_t>(rng());
    b += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
    b += text::StdEncoding.EncodeToString(std::span<const uint8_t>(key));
    b += "\r\nOrigin: https://" + TrimPortForHost(host) + "\r\n\r\n";
  }
  return b;
}

Task<Result<void>> WriteRandomRequestHeaderWithPathRoot(net::ConnPtr w, std::string host,
                                                        std::string path_root) {
  std::string h = BuildRandomRequestHeader(ThreadRng(), host, path_root);
  auto r = co_await w->Write(net::ConstBytes{reinterpret_cast<const uint8_t*>(h.data()), h.size()});
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

bool LooksLikeHTTPRequestStart(std::span<const uint8_t> b) {
  if (b.size() != 4) return false;
  std::string_view s(reinterpret_cast<const char*>(b.data()), 4);
  for (std::string_view m : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"})
    if (s == m) return true;
  return false;
}

Task<std::pair<std::vector<uint8_t>, std::optional<Error>>> ConsumeHeader(BufReader* r) {
  std::vector<uint8_t> all;
  auto first = co_await r->ReadLine();
  all = first.bytes;
  if (first.err) co_return std::make_pair(std::move(all), first.err);
  std::string_view line(reinterpret_cast<const char*>(all.data()), all.size());
  bool ok = false;
  for (std::string_view m : {"POST ", "GET ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH "})
    if (line.starts_with(m)) ok = true;
  if (!ok) {
    auto shown = TrimBlanks(line);
    co_return std::make_pair(std::move(all),
                             std::optional<Error>(Errorf("invalid method or garbage: {}", shown)));
  }
  for (;;) {
    if (all.size() > kMaxHeaderBytes)
      co_return std::make_pair(std::move(all), std::optional<Error>(ErrHeaderTooLarge()));
    auto l = co_await r->ReadLine();
    all.insert(all.end(), l.bytes.begin(), l.bytes.end());
    if (l.err) co_return std::make_pair(std::move(all), l.err);
    std::string_view s(reinterpret_cast<const char*>(l.bytes.data()), l.bytes.size());
    if (s == "\r\n" || s == "\n") co_return std::make_pair(std::move(all), std::optional<Error>());
  }
}

std::string NormalizePathRoot(std::string_view root) {
  root = TrimBlanks(root);
  while (!root.empty() && root.front() == '/') root.remove_prefix(1);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (root.empty()) return {};
  for (char c : root) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return {};
  }
  std::string out(1, '/');
  out += root;
  return out;
}

std::string JoinPathRoot(std::string_view root, std::string_view path) {
  std::string r = NormalizePathRoot(root);
  if (r.empty()) return std::string(path);
  if (path.empty()) return r;
  if (path.front() != '/') return r + "/" + std::string(path);
  return r + std::string(path);
}

std::pair<std::string, bool> StripPathRoot(std::string_view root, std::string_view path) {
  std::string r = NormalizePathRoot(root);
  if (r.empty()) return {std::string(path), true};
  if (path.starts_with(r + "/")) return {std::string(path.substr(r.size())), true};
  return {std::string(), false};
}

std::string NormalizeTunnelMode(std::string_view mode) {
  std::string m(TrimBlanks(mode));
  for (auto& c : m)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (m == "ws" || m == "auto" || m == "poll" || m == "stream") return m;
  return "legacy";
}

std::string TrimPortForHost(std::string_view host) {
  auto hp = netip::SplitHostPort(host);
  if (!hp || hp->host.empty()) return std::string(host);
  return hp->host;
}

}  // namespace zarvo::httpmask
