// Browser-like default headers of XHTTP requests. The versions follow the
// clock (release cadence of each browser, with a random lag so that not
// every client claims the newest release on its first day); they are worked
// out once per process.
#include <algorithm>
#include <array>
#include <chrono>
#include <random>

#include "engine/transport/xhttp/config.h"

namespace zarvo::xhttp {

namespace {

int64_t DaysOf(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d))
      .time_since_epoch()
      .count();
}

// 53 random bits as a real in [0, 1).
double Draw53() {
  std::mt19937_64 rng{std::random_device{}()};
  return static_cast<double>(rng() >> 11) / static_cast<double>(uint64_t(1) << 53);
}

constexpr std::array<const char*, 11> kEscapes = {" ", "(", ":", "-", ".", "/", ")", ";", "=", "?", "_"};
constexpr std::array<const char*, 3> kGreaseVersions = {"8", "99", "24"};

std::vector<std::string> UngreasedChUa(int v, std::string_view browser) {
  auto entry = [](std::string_view name, std::string_view ver) {
    return fmt::format("\"{}\";v=\"{}\"", name, ver);
  };
  std::vector<std::string> out;
  out.push_back(
      entry(fmt::format("Not{}A{}Brand", kEscapes[v % 11], kEscapes[(v + 1) % 11]), kGreaseVersions[v % 3]));
  out.push_back(entry("Chromium", std::to_string(v)));
  if (browser == "chrome") out.push_back(entry("Google Chrome", std::to_string(v)));
  if (browser == "edge") out.push_back(entry("Microsoft Edge", std::to_string(v)));
  return out;
}

// The index-th permutation of 0..n-1 in lexicographic order.
std::vector<int> Permutation(int n, int index) {
  std::vector<int> p(n);
  for (int i = 0; i < n; ++i) p[i] = i;
  for (int i = 0; i < index; ++i) std::next_permutation(p.begin(), p.end());
  return p;
}

struct Browsers {
  std::string curlUA, firefoxUA, safariUA, chromeUA, chromeChUa, edgeUA, edgeChUa;
};

std::string SafariVersionAt(std::chrono::system_clock::time_point now, double r) {
  static constexpr int kMinor[25] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3,
                                     4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};
  auto d = static_cast<int>(75 * r * r * r);
  auto today = std::chrono::floor<std::chrono::days>(now);
  int year = static_cast<int>(std::chrono::year_month_day(today).year());
  auto release = std::chrono::sys_days(std::chrono::year(year) / 9 / 23) + std::chrono::days(d);
  if (now < release) {
    --year;
    release = std::chrono::sys_days(std::chrono::year(year) / 9 / 23) + std::chrono::days(d);
  }
  auto periods = std::chrono::duration_cast<std::chrono::hours>(now - release).count() / (15 * 24);
  int minor = kMinor[std::clamp<int64_t>(periods, 0, 24)];
  return fmt::format("{}.{}", year - 1999, minor);
}

const Browsers& Get() {
  static const Browsers b = [] {
    Browsers out;
    auto now = std::chrono::system_clock::now();
    int64_t days = std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
    out.curlUA = "curl/" + CurlVersionAt(days, Draw53());
    int f = FirefoxVersionAt(days, Draw53());
    out.firefoxUA =
        fmt::format("Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:{}.0) Gecko/20100101 Firefox/{}.0", f, f);
    out.safariUA = fmt::format(
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/{} "
        "Safari/605.1.15",
        SafariVersionAt(now, Draw53()));
    int c = ChromeVersionAt(days, Draw53());
    out.chromeUA = fmt::format(
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{}.0.0.0 "
        "Safari/537.36",
        c);
    out.chromeChUa = GetGreasedChUa(c, "chrome");
    out.edgeUA = out.chromeUA + fmt::format(" Edg/{}.0.0.0", c);
    out.edgeChUa = GetGreasedChUa(c, "edge");
    return out;
  }();
  return b;
}

void SetDefault(http::Header& h, std::string key, std::string value) {
  if (!HeaderHas(h, key)) h.emplace_back(std::move(key), std::move(value));
}

void ApplyMasqueradedHeaders(http::Header& h, std::string_view browser, std::string_view kind) {
  const auto& b = Get();
  bool chromium = browser == "chrome" || browser == "edge";
  if (chromium) {
    // These four keep their exact letter case.
    HeaderSet(h, "Sec-CH-UA", browser == "edge" ? b.edgeChUa : b.chromeChUa);
    HeaderSet(h, "Sec-CH-UA-Mobile", "?0");
    HeaderSet(h, "Sec-CH-UA-Platform", "\"Windows\"");
    HeaderSet(h, "DNT", "1");
    HeaderSet(h, "User-Agent", browser == "edge" ? b.edgeUA : b.chromeUA);
    HeaderSet(h, "Accept-Language", "en-US,en;q=0.9");
  } else if (browser == "firefox") {
    HeaderSet(h, "User-Agent", b.firefoxUA);
    HeaderSet(h, "DNT", "1");
    HeaderSet(h, "Accept-Language", "en-US,en;q=0.5");
  } else if (browser == "safari") {
    HeaderSet(h, "User-Agent", b.safariUA);
    HeaderSet(h, "Accept-Language", "en-US,en;q=0.9");
  } else if (browser == "curl") {
    HeaderSet(h, "User-Agent", b.curlUA);
    return;
  } else {
    HeaderDel(h, "User-Agent");
    return;
  }
  bool safari = browser == "safari";
  if (kind == "fetch") {
    HeaderSet(h, "Sec-Fetch-Mode", "cors");
    HeaderSet(h, "Sec-Fetch-Dest", "empty");
    HeaderSet(h, "Sec-Fetch-Site", "same-origin");
    SetDefault(h, "Priority", chromium ? "u=1, i" : safari ? "u=3, i" : "u=4");
    SetDefault(h, "Cache-Control", "no-cache");
    SetDefault(h, "Pragma", "no-cache");
    SetDefault(h, "Accept", "*/*");
  } else if (kind == "nav") {
    if (chromium) SetDefault(h, "Cache-Control", "max-age=0");
    HeaderSet(h, "Upgrade-Insecure-Requests", "1");
    SetDefault(h, "Accept",
               chromium
                   ? "text/html,application/xhtml+xml,application/xml;q=0.9,image/jxl,image/avif,image/webp,"
                     "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"
                   : "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    HeaderSet(h, "Sec-Fetch-Site", "none");
    HeaderSet(h, "Sec-Fetch-Mode", "navigate");
    if (!safari) HeaderSet(h, "Sec-Fetch-User", "?1");
    HeaderSet(h, "Sec-Fetch-Dest", "document");
    HeaderSet(h, "Priority", "u=0, i");
  } else if (kind == "ws") {
    HeaderSet(h, "Sec-Fetch-Mode", "websocket");
    HeaderSet(h, "Sec-Fetch-Dest", safari ? "websocket" : "empty");
    HeaderSet(h, "Sec-Fetch-Site", "same-origin");
    SetDefault(h, "Cache-Control", "no-cache");
    SetDefault(h, "Pragma", "no-cache");
    SetDefault(h, "Accept", "*/*");
  }
}

}  // namespace

int ChromeVersionAt(int64_t days, double r) {
  return static_cast<int>((days - DaysOf(2026, 1, 13) - static_cast<int64_t>(105 * r * r) - 35) / 35 + 144);
}
int FirefoxVersionAt(int64_t days, double r) {
  return static_cast<int>((days - DaysOf(2024, 7, 29) - static_cast<int64_t>(50 * r * r) - 25) / 30 + 128);
}
std::string CurlVersionAt(int64_t days, double r) {
  return fmt::format("8.{}.0", (days - DaysOf(2023, 3, 20) - static_cast<int64_t>(165 * r * r) - 60) / 57);
}

std::string GetGreasedChUa(int v, std::string_view browser) {
  auto list = UngreasedChUa(v, browser);
  std::vector<std::string> out(list.size());
  if (list.size() == 1) return list[0];
  if (list.size() == 2) {
    out[v % 2] = list[0];
    out[(v + 1) % 2] = list[1];
  } else {
    int n = static_cast<int>(list.size());
    auto perm = Permutation(n, v % (n == 3 ? 6 : 24));
    for (int i = 0; i < n; ++i) out[perm[i]] = list[i];
  }
  std::string s;
  for (auto& e : out) {
    if (!s.empty()) s += ", ";
    s += e;
  }
  return s;
}

void TryDefaultHeadersWith(http::Header& h, std::string_view kind) {
  std::string browser = "chrome";
  if (HeaderHas(h, "User-Agent")) {
    browser = HeaderGet(h, "User-Agent");
    if (browser != "curl" && browser != "edge" && browser != "firefox" && browser != "safari" &&
        browser != "chrome" && browser != kLibraryDefaultUA)
      return;
  }
  ApplyMasqueradedHeaders(h, browser, kind);
}

}  // namespace zarvo::xhttp
