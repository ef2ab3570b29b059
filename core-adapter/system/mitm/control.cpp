#include "core-adapter/system/mitm/control.h"

#include <nlohmann/json.hpp>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/protocol/envelope.h"
#include "core-adapter/system/mitm/lease.h"
#include "core-adapter/system/mitm/settings.h"
#include "core-adapter/system/mitm/target.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter::mitm {

namespace {

struct mitmRequest {
  protocol::RawJSON hosts;
  std::optional<bool> enabled;
  bool renew = false;
  uint64_t ownerPid = 0;
};

Error badRequest(std::string text) {
  return protocol::NewAPIError("INVALID_REQUEST", "JSON 参数错误：" + std::move(text), false);
}

Result<mitmRequest> decodeRequest(std::string_view payload) {
  mitmRequest r;
  const protocol::JSONField fields[] = {
      {"hosts", &r.hosts}, {"enabled", &r.enabled}, {"renew", &r.renew}, {"ownerPid", &r.ownerPid}};
  if (auto d = protocol::decodePayload(payload, "mitmRequest", fields); !d) return Fail(d.error());
  if (r.ownerPid > 0xffffffffu)
    return Fail(badRequest("json: cannot unmarshal number " + std::to_string(r.ownerPid) +
                           " into Go struct field mitmRequest.ownerPid of type uint32"));
  if (r.hosts.bytes == "null") r.hosts.bytes.clear();
  return r;
}

// The "hosts" member as a list of text.
Result<std::vector<std::string>> hostList(const protocol::RawJSON& raw) {
  auto doc = nlohmann::json::parse(raw.bytes, nullptr, false);
  std::vector<std::string> out;
  if (!doc.is_array())
    return Fail(badRequest("json: cannot unmarshal into Go struct field mitmRequest.hosts of type []string"));
  for (const auto& h : doc) {
    if (h.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!h.is_string())
      return Fail(badRequest("json: cannot unmarshal into Go struct field mitmRequest.hosts of type string"));
    out.push_back(h.get<std::string>());
  }
  return out;
}

std::string certificateJSON(const mitmCertificate& c) {
  std::string out =
      "{\"fingerprint\":" + value::QuoteJSON(c.fingerprint) + ",\"notAfter\":" + value::QuoteJSON(c.notAfter);
  if (!c.pem.empty()) out += ",\"pem\":" + value::QuoteJSON(c.pem);
  if (!c.path.empty()) out += ",\"path\":" + value::QuoteJSON(c.path);
  return out + "}";
}

}  // namespace

Debugging::Debugging(std::mutex& mainLock, ProxyFactory factory, std::function<Clock::time_point()> clock)
    : main_(mainLock), factory_(std::move(factory)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return Clock::now(); };
}

Debugging::~Debugging() {
  // A watcher may be clearing the reference under the main lock right now.
  std::shared_ptr<mitmProxy> running;
  {
    std::lock_guard main(main_);
    running = std::move(proxy_);
  }
  if (running) running->stop();
  decltype(watchers_) all;
  {
    std::lock_guard lock(watchersMu_);
    all.swap(watchers_);
  }
  for (auto& w : all) w.first.join();
}

bool Debugging::runningLocked() const { return proxy_ && !proxy_->stopped(); }

void Debugging::stopLocked() {
  if (auto p = std::move(proxy_)) p->stop();
}

Result<void> Debugging::setupKeyLocked(std::string_view) {
  return Fail(protocol::NewAPIError("MITM_UNAVAILABLE", "当前平台不使用宿主调试密钥", false));
}

Result<std::string> Debugging::viewLocked(const mitmSettings& s) const {
  auto info = certificateInfo(s);
  if (!info) return Fail(info.error());
  bool enabled = runningLocked();
  std::string out =
      std::string("{\"supported\":true,\"enabled\":") + (enabled ? "true" : "false") + ",\"hosts\":[";
  for (size_t i = 0; i < s.hosts.size(); ++i) {
    if (i) out += ',';
    out += value::QuoteJSON(s.hosts[i]);
  }
  out += "]";
  if (enabled) {
    out += ",\"proxyAddress\":" + value::QuoteJSON(proxy_->address()) + ",\"proxyUser\":\"zarvo\"";
    out += ",\"proxyPassword\":" + value::QuoteJSON(proxy_->password());
  }
  if (*info) out += ",\"certificate\":" + certificateJSON(**info);
  return out + "}";
}

Result<std::string> Debugging::commandLocked(const std::string& dataDir, std::string_view method,
                                             std::string_view payload) {
  if (method == "mitm.clear") {
    records_->clear();
    return std::string("{\"cleared\":true}");
  }
  if (method == "mitm.records") return records_->listJSON();
  auto req = decodeRequest(payload);
  if (!req) return Fail(req.error());
  if (method == "mitm.set" && req->enabled == false) stopLocked();
  bool running = runningLocked();
  auto s = loadMitmSettings(dataDir);
  if (!s) return Fail(s.error());
  if (method == "mitm.configure") {
    if (running) return Fail(protocol::NewAPIError("MITM_RUNNING", "请先停止 HTTPS 调试，再修改域名", false));
    if (req->hosts.empty())
      return Fail(protocol::NewAPIError("INVALID_REQUEST", "请提供 HTTPS 调试域名列表", false));
    auto given = hostList(req->hosts);
    if (!given) return Fail(given.error());
    auto hosts = mitmHosts(*given);
    if (!hosts) return Fail(hosts.error());
    s->hosts = std::move(*hosts);
    if (auto r = saveMitmSettings(dataDir, *s); !r) return Fail(r.error());
    return viewLocked(*s);
  }
  if (method == "mitm.certificate") {
    if (s->certificate.empty() || req->renew) {
      if (running)
        return Fail(protocol::NewAPIError("MITM_RUNNING", "请先停止 HTTPS 调试，再重新生成证书", false));
      if (!createCertificate(*s, clock_()))
        return Fail(protocol::NewAPIError("MITM_CERTIFICATE", "无法生成 HTTPS 调试证书", true));
      if (auto r = saveMitmSettings(dataDir, *s); !r) return Fail(r.error());
    }
    auto c = exportMitmCertificate(dataDir, *s);
    if (!c) return Fail(c.error());
    return certificateJSON(*c);
  }
  if (method == "mitm.set") {
    if (!req->enabled)
      return Fail(protocol::NewAPIError("INVALID_REQUEST", "请选择开启或关闭 HTTPS 调试", false));
    if (*req->enabled && !running) {
      if (auto r = startLocked(*s, static_cast<uint32_t>(req->ownerPid)); !r) return Fail(r.error());
    }
  }
  return viewLocked(*s);
}

Result<void> Debugging::startLocked(const mitmSettings& s, uint32_t ownerPid) {
  if (s.hosts.empty()) return Fail(protocol::NewAPIError("MITM_NO_HOST", "请先添加需要调试的域名", false));
  auto ca = openCA(s, clock_());
  if (!ca) return Fail(protocol::NewAPIError("MITM_CERTIFICATE", "请先生成有效的本机 HTTPS 调试证书", false));
  auto lease = mitmOwnerLease::acquire(ownerPid);
  if (!lease) return Fail(protocol::NewAPIError("MITM_OWNER", "无法确认桌面客户端仍在运行", true));
  auto proxy = factory_ ? factory_(s.hosts, *ca, records_)
                        : Result<std::shared_ptr<mitmProxy>>(Fail(Error("no proxy")));
  if (!proxy) return Fail(protocol::NewAPIError("MITM_LISTEN", "无法启动本机 HTTPS 调试代理", true));
  proxy_ = *proxy;
  if (*lease) watch(std::move(*lease), std::move(*proxy));
  return {};
}

void Debugging::watch(std::shared_ptr<mitmOwnerLease> lease, std::shared_ptr<mitmProxy> proxy) {
  proxy->onStop([lease] { lease->stopWaiting(); });
  auto done = std::make_shared<bool>(false);
  std::lock_guard lock(watchersMu_);
  // Reap the watchers that have ended.
  std::erase_if(watchers_, [](auto& w) {
    if (!*w.second) return false;
    w.first.join();
    return true;
  });
  std::weak_ptr<mitmProxy> weak = proxy;
  std::thread t([this, lease = std::move(lease), weak, done] {
    bool ownerEnded = lease->wait();
    if (ownerEnded) {
      if (auto p = weak.lock()) {
        p->stop();
        std::lock_guard main(main_);
        if (proxy_ == p) proxy_.reset();
      }
    }
    std::lock_guard w(watchersMu_);
    *done = true;
  });
  watchers_.emplace_back(std::move(t), std::move(done));
}

}  // namespace zarvo::coreadapter::mitm
