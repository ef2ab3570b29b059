// http_simple and http_post: the first write dressed as an HTTP request
// whose path carries the head of the data, the response head stripped from
// the first read.
#include <algorithm>
#include <cstring>

#include "engine/common/net/wrappers.h"
#include "engine/transport/ssr/obfs/internal.h"

namespace zarvo::ssr::obfs {

namespace {

constexpr size_t kHttpReadSize = 32768;

// Chrome user agents of the platforms the disguise imitates; the server
// does not read them.
const std::vector<std::string>& UserAgents() {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t;
    t.push_back(
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/65.0.3325.162 "
        "Safari/537.36");
    static const char* kPlatforms[] = {
        "Windows NT 10.0; Win64; x64",
        "Windows NT 10.0; WOW64",
        "Windows NT 6.3; Win64; x64",
        "Windows NT 6.1; WOW64",
        "Windows NT 6.1; Win64; x64",
        "Windows NT 6.2; WOW64",
        "Windows NT 5.1",
        "X11; Linux x86_64",
        "Macintosh; Intel Mac OS X 10_13_6",
        "Linux; Android 7.0; Moto C Build/NRD90M.059",
    };
    static const char* kVersions[] = {
        "70.0.3538.77",  "69.0.3497.100", "68.0.3440.106", "67.0.3396.99",  "66.0.3359.181",
        "65.0.3325.181", "64.0.3282.186", "63.0.3239.132", "62.0.3202.94",  "61.0.3163.100",
        "60.0.3112.113", "59.0.3071.115", "58.0.3029.110", "57.0.2987.133", "56.0.2924.87",
        "55.0.2883.87",  "54.0.2840.99",  "53.0.2785.143", "52.0.2743.116", "51.0.2704.103",
        "50.0.2661.102", "49.0.2623.112", "48.0.2564.116", "47.0.2526.111", "46.0.2490.86",
    };
    for (const char* p : kPlatforms) {
      const bool mobile = std::string_view(p).starts_with("Linux; Android");
      for (const char* v : kVersions) {
        std::string ua = std::string("Mozilla/5.0 (") + p +
                         ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + v +
                         (mobile ? " Mobile Safari/537.36" : " Safari/537.36");
        if (t.size() < 250 && ua != t[0]) t.push_back(std::move(ua));
      }
    }
    return t;
  }();
  return table;
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    size_t c = s.find(',');
    out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

class HttpConn final : public net::ConnWrapper {
 public:
  HttpConn(net::ConnPtr c, std::shared_ptr<const Base> b, bool post)
      : ConnWrapper(std::move(c)), base_(std::move(b)), post_(post) {}

  Task<Result<size_t>> Write(ConstBytes b) override {
    if (sent_header_) {
      auto n = co_await conn_->Write(b);
      co_return n;
    }
    std::string req = BuildRequest(b);
    auto w = co_await conn_->Write(ConstBytes(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    if (!w) co_return Fail(w.error());
    sent_header_ = true;
    co_return b.size();
  }

  Task<Result<size_t>> Read(Bytes b) override {
    if (b.empty()) co_return 0;
    if (!held_.empty()) co_return held_.Take(b);
    if (!recv_header_) {
      std::vector<uint8_t> rbuf(kHttpReadSize);
      auto n = co_await conn_->Read(rbuf);
      if (!n) co_return Fail(n.error());
      auto end = ResponseHeadEnd(ConstBytes(rbuf.data(), *n));
      if (!end) co_return Fail(errs::EOF_());
      recv_header_ = true;
      held_.Append(ConstBytes(rbuf.data() + *end, *n - *end));
      if (!held_.empty()) co_return held_.Take(b);
      // The head alone arrived: read on for data.
    }
    auto n = co_await conn_->Read(b);
    co_return n;
  }

 private:
  std::string BuildRequest(ConstBytes b) const {
    tools::Sources& rnd = *base_->Rand;
    size_t head = static_cast<size_t>(base_->IVSize) + 30;
    if (static_cast<int64_t>(b.size()) - static_cast<int64_t>(head) > 64) {
      head += rnd.Intn(65);
    } else {
      head = b.size();
    }
    std::string hosts = base_->Param.empty() ? base_->Host : base_->Param;
    std::string custom;
    bool has_custom = false;
    if (size_t hash = base_->Param.find('#'); hash != std::string::npos) {
      hosts = base_->Param.substr(0, hash);
      custom = base_->Param.substr(hash + 1);
      ReplaceAll(custom, "\n", "\r\n");
      ReplaceAll(custom, "\\n", "\r\n");
      has_custom = true;
    }
    std::vector<std::string> list = SplitComma(hosts);
    const std::string& host = list[rnd.Intn(list.size())];

    std::string req = post_ ? "POST /" : "GET /";
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < head; ++i) {
      req.push_back('%');
      req.push_back(kHex[b[i] >> 4]);
      req.push_back(kHex[b[i] & 15]);
    }
    req += " HTTP/1.1\r\nHost: ";
    req += host;
    if (base_->Port != 80) {
      req.push_back(':');
      req += std::to_string(base_->Port);
    }
    req += "\r\n";
    if (has_custom) {
      req += custom + "\r\n\r\n";
    } else {
      req += "User-Agent: " + UserAgents()[rnd.Intn(UserAgents().size())];
      req +=
          "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: "
          "en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
      if (post_) {
        static constexpr std::string_view kAlphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        req += "Content-Type: multipart/form-data; boundary=";
        for (int i = 0; i < 32; ++i) req.push_back(kAlphabet[rnd.Intn(62)]);
        req += "\r\n";
      }
      req += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
    }
    req.append(reinterpret_cast<const char*>(b.data()) + head, b.size() - head);
    return req;
  }

  std::shared_ptr<const Base> base_;
  bool post_;
  bool sent_header_ = false;
  bool recv_header_ = false;
  tools::ByteQueue held_;
};

class HttpObfs final : public Obfs {
 public:
  HttpObfs(Base b, bool post) : base_(std::make_shared<const Base>(std::move(b))), post_(post) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override {
    return std::make_shared<HttpConn>(std::move(c), base_, post_);
  }

 private:
  std::shared_ptr<const Base> base_;
  bool post_;
};

}  // namespace

std::optional<size_t> ResponseHeadEnd(net::ConstBytes b) {
  static constexpr uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
  auto it = std::search(b.begin(), b.end(), std::begin(kEnd), std::end(kEnd));
  if (it == b.end()) return std::nullopt;
  return static_cast<size_t>(it - b.begin()) + 4;
}

namespace detail {
ObfsPtr NewHTTPSimple(Base b) { return std::make_shared<HttpObfs>(std::move(b), false); }
ObfsPtr NewHTTPPost(Base b) { return std::make_shared<HttpObfs>(std::move(b), true); }
size_t UserAgentCount() { return UserAgents().size(); }
}  // namespace detail

}  // namespace zarvo::ssr::obfs
