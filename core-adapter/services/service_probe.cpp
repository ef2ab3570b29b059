#include "core-adapter/services/service_probe.h"

#include <mutex>

#include "core-adapter/logs/logging.h"
#include "core-adapter/protocol/network_error.h"
#include "core-adapter/services/probe/request.h"
#include "engine/common/text/unicode.h"
#include "engine/common/url/url.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter::services {

namespace {

constexpr int kMaxRedirects = 10;
constexpr size_t kUntilChunk = 32768;
constexpr size_t kUntilOverlap = 256;

void put(std::string& out, std::string_view key, std::string_view v) {
  if (v.empty()) return;
  out += ",\"";
  out += key;
  out += "\":";
  value::AppendQuoteJSON(out, v);
}

bool redirectStatus(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string firstHeader(const http::Header& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (text::AsciiEqualFold(k, name)) return v;
  return "";
}

// The chain of the probe's latest dial (a redirect's dial overwrites it).
struct ChainSlot {
  std::mutex mu;
  std::vector<std::string> chains;
};

Task<Result<net::ConnPtr>> probeDial(async::Context ctx, ProbeRoutes routes, std::shared_ptr<ChainSlot> slot,
                                     std::string address, bool tls, std::string serverName) {
  auto metadata = std::make_shared<constant::Metadata>();
  metadata->Type = constant::Type::INNER;
  metadata->DNSMode = constant::DNSMode::Normal;
  metadata->Process = "harlun";
  if (auto r = metadata->SetRemoteAddress(address); !r) co_return Fail(std::move(r.error()));
  auto dialing = dialProbe(ctx, routes, nullptr, metadata);
  auto conn = co_await std::move(dialing);
  if (!conn) co_return Fail(std::move(conn.error()));
  {
    std::lock_guard lock(slot->mu);
    slot->chains = (*conn)->Chains();
  }
  net::ConnPtr stream = *conn;
  if (!tls) co_return stream;
  auto secured = probe::startProbeTLS(std::move(ctx), std::move(stream), std::move(serverName));
  co_return co_await std::move(secured);
}

}  // namespace

std::string serviceCheckItemJSON(const ServiceCheckItem& item) {
  std::string out = "{\"name\":";
  value::AppendQuoteJSON(out, item.name);
  out += ",\"status\":";
  value::AppendQuoteJSON(out, item.status);
  if (item.delay != 0) out += ",\"delay\":" + std::to_string(item.delay);
  put(out, "region", item.region);
  if (!item.chains.empty()) {
    out += ",\"chains\":[";
    for (size_t i = 0; i < item.chains.size(); ++i) {
      if (i) out += ',';
      value::AppendQuoteJSON(out, item.chains[i]);
    }
    out += ']';
  }
  out += ",\"checkedAt\":";
  value::AppendQuoteJSON(out, item.checkedAt);
  put(out, "ip", item.ip);
  put(out, "countryCode", item.countryCode);
  put(out, "message", item.message);
  out += '}';
  return out;
}

Task<ProbeResult> ServiceEnv::send(ServiceProbeRequest req) const {
  // The currency test may wait for the core's main lock: never on an I/O
  // thread, whose tasks the lock's holder may be waiting for.
  bool stillCurrent = true;
  if (current) {
    auto asking = async::Offload(current);
    stillCurrent = co_await std::move(asking);
  }
  if (!stillCurrent) {
    ProbeResult r;
    r.Error = "failed";
    co_return r;
  }
  auto [child, cancel] = async::WithTimeout(ctx, timeout);
  ProbeResult r;
  if (sender) {
    auto sending = sender(child, std::move(req));
    r = co_await std::move(sending);
  } else {
    auto probing = runServiceProbe(child, routes, std::move(req));
    r = co_await std::move(probing);
  }
  cancel();
  co_return r;
}

Task<ProbeResult> ServiceEnv::get(std::string url, int64_t maxBody) const {
  ServiceProbeRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.maxBody = maxBody;
  auto sending = send(std::move(req));
  co_return co_await std::move(sending);
}

Task<ProbeResult> runServiceProbe(async::Context ctx, ProbeRoutes routes, ServiceProbeRequest req) {
  ProbeResult r;
  r.Url = req.url;
  auto fail = [&](const Error& err) {
    const bool deadline = ctx.Err() && Is(*ctx.Err(), errs::ContextDeadline());
    r.Error =
        deadline || protocol::networkErrorKind(err) == protocol::kNetworkErrorTimeout ? "timeout" : "failed";
    r.Message = logs::redactLog(err.Text());
    r.Chains.clear();
    r.Delay = 0;
    r.StatusCode = 0;
    r.header.clear();
    return std::move(r);
  };
  const std::string method = req.method.empty() ? "GET" : req.method;
  http::Header headers = {{"User-Agent", std::string(kProbeUserAgent)}};
  for (const auto& [k, v] : req.headers) {
    const std::string name = http::CanonicalHeaderKey(k);
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
    headers.emplace_back(name, v);
  }
  auto parsed = url::Parse(req.url);
  if (!parsed) co_return fail(parsed.error());
  url::URL current = std::move(*parsed);
  auto slot = std::make_shared<ChainSlot>();
  const auto start = std::chrono::steady_clock::now();
  for (int hop = 0;; ++hop) {
    if (current.scheme != "http" && current.scheme != "https")
      co_return fail(Error("unsupported protocol scheme \"" + current.scheme + "\""));
    std::string port = current.Port();
    if (port.empty()) port = current.scheme == "https" ? "443" : "80";
    const std::string address = netip::JoinHostPort(current.Hostname(), port);
    const bool tls = current.scheme == "https";
    auto transport = http::NewH1Transport(
        [routes, slot, address, tls, name = current.Hostname()](async::Context c) {
          return probeDial(std::move(c), routes, slot, address, tls, name);
        },
        http::H1TransportOptions{.maxIdle = 0, .idleHold = [] { return std::shared_ptr<void>(); }});
    http::RTRequest rt;
    rt.ctx = ctx;
    rt.method = method;
    rt.host = current.host;
    rt.target = current.RequestURI();
    rt.header = headers;
    if (!req.body.empty()) {
      rt.body = http::BytesBody(req.body);
      rt.contentLength = static_cast<int64_t>(req.body.size());
    }
    auto trip = transport->RoundTrip(std::move(rt));
    auto resp = co_await std::move(trip);
    if (!resp) {
      (void)transport->Close();
      co_return fail(resp.error());
    }
    const std::string location = firstHeader(resp->Headers, "Location");
    if (!req.noRedirect && redirectStatus(resp->StatusCode) && !location.empty()) {
      resp->Body->Close();
      (void)transport->Close();
      if (hop + 1 > kMaxRedirects) co_return fail(Error("stopped after 10 redirects"));
      auto next = current.Parse(location);
      if (!next) co_return fail(next.error());
      // A bearer token is for the host it was given to: it does not follow
      // the request to another host, nor from https down to http.
      if (!text::AsciiEqualFold(next->host, current.host) ||
          (current.scheme == "https" && next->scheme != "https"))
        std::erase_if(headers, [](const auto& h) { return text::AsciiEqualFold(h.first, "Authorization"); });
      // 301/302/303 turn a POST into a body-less GET, as browsers do.
      if (resp->StatusCode == 303 ||
          ((resp->StatusCode == 301 || resp->StatusCode == 302) && method == "POST")) {
        req.body.clear();
        std::erase_if(headers, [](const auto& h) { return text::AsciiEqualFold(h.first, "Content-Type"); });
      }
      current = std::move(*next);
      continue;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    {
      std::lock_guard lock(slot->mu);
      r.Chains = slot->chains;
    }
    r.Delay = std::max<int64_t>(1, elapsed);
    r.Url = hop == 0 ? req.url : current.String();
    r.StatusCode = resp->StatusCode;
    r.header = resp->Headers;
    if (req.maxBody > 0) {
      auto reading = readServiceBody(resp->Body, req.maxBody, req.until);
      r.Body = co_await std::move(reading);
    }
    resp->Body->Close();
    (void)transport->Close();
    co_return r;
  }
}

Task<std::string> readServiceBody(http::BodyReaderPtr body, int64_t limit, UntilFunc until) {
  std::string out;
  if (limit <= 0) co_return out;
  const size_t cap = static_cast<size_t>(limit);
  std::string chunk(std::min(cap, until ? kUntilChunk : size_t{64 * 1024}), '\0');
  while (out.size() < cap) {
    const size_t want = std::min(chunk.size(), cap - out.size());
    auto reading = body->Read(net::Bytes(reinterpret_cast<uint8_t*>(chunk.data()), want));
    auto n = co_await std::move(reading);
    if (!n || *n == 0) break;
    const size_t before = out.size();
    out.append(chunk.data(), *n);
    if (until) {
      const size_t from = before > kUntilOverlap ? before - kUntilOverlap : 0;
      if (until(std::string_view(out).substr(from))) break;
    }
  }
  co_return out;
}

ServiceCheckItem itemFrom(const ProbeResult* probe) {
  ServiceCheckItem item;
  if (!probe) {
    item.status = "failed";
    return item;
  }
  item.chains = probe->Chains;
  if (!probe->Error.empty()) {
    item.status = probe->Error;
    item.message = probe->Message;
    return item;
  }
  item.delay = probe->Delay;
  return item;
}

std::string statusFromCode(int code) {
  if (code >= 200 && code <= 299) return "available";
  if (code == 401 || code == 403 || code == 429 || code == 451) return "restricted";
  return "unavailable";
}

bool bodyContains(ProbeResult& probe, std::initializer_list<std::string_view> phrases) {
  if (!probe.lowerBody) {
    std::string lower = probe.Body;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    probe.lowerBody = std::move(lower);
  }
  for (std::string_view p : phrases)
    if (probe.lowerBody->find(p) != std::string::npos) return true;
  return false;
}

std::string traceValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return std::string(text::TrimSpace(line.substr(key.size() + 1)));
    if (nl == std::string_view::npos) break;
    text = text.substr(nl + 1);
  }
  return "";
}

namespace {

Task<ServiceCheckItem> guarded(ServiceChecker checker, ServiceEnv env) {
  try {
    auto checking = checker(env);
    co_return co_await std::move(checking);
  } catch (...) {
    ServiceCheckItem failed;
    failed.status = "failed";
    co_return failed;
  }
}

Task<ServiceCheckItem> reachable(ServiceEnv env, std::string url) {
  auto probing = env.get(url, 0);
  ProbeResult probe = co_await std::move(probing);
  ServiceCheckItem item = itemFrom(&probe);
  if (probe.Error.empty()) item.status = statusFromCode(probe.StatusCode);
  co_return item;
}

}  // namespace

Task<ServiceCheckItem> runServiceCheck(ServiceEnv env, std::string id, ServiceChecker checker, NowFunc now) {
  auto first = guarded(checker, env);
  ServiceCheckItem item = co_await std::move(first);
  if (item.status == "timeout") {
    const auto deadline = env.ctx.Deadline();
    if (!deadline || *deadline - async::Clock::now() >= env.timeout) {
      auto again = guarded(checker, env);
      item = co_await std::move(again);
    }
  }
  item.name = std::move(id);
  item.checkedAt = reportTime(now ? now() : text::Time::Now());
  co_return item;
}

ServiceChecker checkReachable(std::string url) {
  return [url](ServiceEnv env) { return reachable(std::move(env), url); };
}

}  // namespace zarvo::coreadapter::services
