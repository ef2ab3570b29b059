// The URL form of VLESS and VMess links, and the XHTTP "extra" object.
#include <cmath>

#include "engine/common/convert/convert.h"
#include "engine/common/convert/internal.h"
#include "engine/common/text/format.h"
#include "engine/common/text/strconv.h"
#include "engine/common/value/json.h"

namespace zarvo::convert {

namespace {

// The integer part of a JSON number, truncated toward zero and held in range.
int64_t IntegerPart(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(std::trunc(d));
}

const value::Value* Member(const value::Mapping& m, std::string_view key) { return m.Find(key); }

bool NonEmptyText(const value::Value* v) { return v && v->IsString() && !v->AsString().empty(); }

// xmux -> reuse settings: counts as texts (they may be ranges), the keep-alive
// period as an integer.
Proxy ReuseSettings(const value::Mapping& xmux) {
  Proxy out;
  static const std::pair<std::string_view, std::string_view> kTexts[] = {
      {"maxConnections", "max-connections"},     {"maxConcurrency", "max-concurrency"},
      {"cMaxReuseTimes", "c-max-reuse-times"},   {"hMaxRequestTimes", "h-max-request-times"},
      {"hMaxReusableSecs", "h-max-reusable-secs"},
  };
  for (auto [from, to] : kTexts) {
    const value::Value* v = Member(xmux, from);
    if (!v) continue;
    if (v->IsNumber()) {
      out.Set(to, text::Itoa(IntegerPart(v->IsFloat() ? v->AsFloat() : static_cast<double>(v->AsInt()))));
    } else if (NonEmptyText(v)) {
      out.Set(to, v->AsString());
    }
  }
  if (const value::Value* v = Member(xmux, "hKeepAlivePeriod"); v && v->IsNumber()) {
    out.Set("h-keep-alive-period", IntegerPart(v->IsFloat() ? v->AsFloat() : static_cast<double>(v->AsInt())));
  }
  return out;
}

double Number(const value::Value& v) { return v.IsFloat() ? v.AsFloat() : static_cast<double>(v.AsInt()); }

Proxy DownloadSettings(const value::Mapping& d) {
  Proxy out;
  if (const value::Value* v = Member(d, "address"); NonEmptyText(v)) out.Set("server", v->AsString());
  if (const value::Value* v = Member(d, "port"); v && v->IsNumber()) out.Set("port", IntegerPart(Number(*v)));
  std::string security;
  if (const value::Value* v = Member(d, "security"); v && v->IsString()) security = Lower(v->AsString());
  if (security == "tls" || security == "reality") {
    out.Set("tls", true);
    if (const value::Value* t = Member(d, "tlsSettings"); t && t->IsMapping()) {
      const auto& tls = t->AsMapping();
      if (const value::Value* v = Member(tls, "serverName"); NonEmptyText(v)) out.Set("servername", v->AsString());
      if (const value::Value* v = Member(tls, "fingerprint"); NonEmptyText(v)) {
        out.Set("client-fingerprint", v->AsString());
      }
      if (const value::Value* v = Member(tls, "alpn"); v && v->IsSequence()) {
        value::Sequence alpn;
        for (const auto& e : v->AsSequence()) {
          if (e.IsString()) alpn.emplace_back(e.AsString());
        }
        if (!alpn.empty()) out.Set("alpn", std::move(alpn));
      }
      if (const value::Value* v = Member(tls, "allowInsecure"); v && v->IsBool() && v->AsBool()) {
        out.Set("skip-cert-verify", true);
      }
    }
  }
  if (security == "reality") {
    if (const value::Value* r = Member(d, "realitySettings"); r && r->IsMapping()) {
      Proxy reality;
      if (const value::Value* v = Member(r->AsMapping(), "publicKey"); NonEmptyText(v)) {
        reality.Set("public-key", v->AsString());
      }
      if (const value::Value* v = Member(r->AsMapping(), "shortId"); NonEmptyText(v)) {
        reality.Set("short-id", v->AsString());
      }
      if (!reality.empty()) out.Set("reality-opts", std::move(reality));
    }
  }
  if (const value::Value* x = Member(d, "xhttpSettings"); x && x->IsMapping()) {
    const auto& xs = x->AsMapping();
    if (const value::Value* v = Member(xs, "path"); NonEmptyText(v)) out.Set("path", v->AsString());
    if (const value::Value* v = Member(xs, "host"); NonEmptyText(v)) out.Set("host", v->AsString());
    if (const value::Value* v = Member(xs, "headers"); v && v->IsMapping() && !v->AsMapping().empty()) {
      out.Set("headers", *v);
    }
    if (const value::Value* e = Member(xs, "extra"); e && e->IsMapping()) {
      if (const value::Value* m = Member(e->AsMapping(), "xmux"); m && m->IsMapping() && !m->AsMapping().empty()) {
        Proxy reuse = ReuseSettings(m->AsMapping());
        if (!reuse.empty()) out.Set("reuse-settings", std::move(reuse));
      }
    }
  }
  return out;
}

}  // namespace

void parseXHTTPExtra(const value::Mapping& extra, Proxy& opts) {
  if (const value::Value* v = Member(extra, "headers"); v && v->IsMapping() && !v->AsMapping().empty()) {
    opts.Set("headers", *v);
  }
  if (const value::Value* v = Member(extra, "noGRPCHeader"); v && v->IsBool() && v->AsBool()) {
    opts.Set("no-grpc-header", true);
  }
  auto text = [&](std::string_view from, std::string_view to) {
    if (const value::Value* v = Member(extra, from); NonEmptyText(v)) {
      opts.Set(to, v->AsString());
      return true;
    }
    return false;
  };
  text("xPaddingBytes", "x-padding-bytes");
  if (const value::Value* v = Member(extra, "xPaddingObfsMode"); v && v->IsBool()) {
    opts.Set("x-padding-obfs-mode", v->AsBool());
  }
  text("xPaddingKey", "x-padding-key");
  text("xPaddingHeader", "x-padding-header");
  text("xPaddingPlacement", "x-padding-placement");
  text("xPaddingMethod", "x-padding-method");
  text("uplinkHTTPMethod", "uplink-http-method");
  if (!text("sessionIDPlacement", "session-placement")) text("sessionPlacement", "session-placement");
  if (!text("sessionIDKey", "session-key")) text("sessionKey", "session-key");
  text("sessionIDTable", "session-table");
  if (!text("sessionIDLength", "session-length")) {
    if (const value::Value* v = Member(extra, "sessionIDLength"); v && v->IsNumber()) {
      opts.Set("session-length", text::Itoa(IntegerPart(Number(*v))));
    }
  }
  text("seqPlacement", "seq-placement");
  text("seqKey", "seq-key");
  text("uplinkDataPlacement", "uplink-data-placement");
  text("uplinkDataKey", "uplink-data-key");
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"uplinkChunkSize", "uplink-chunk-size"},
                          {"scMaxEachPostBytes", "sc-max-each-post-bytes"},
                          {"scMinPostsIntervalMs", "sc-min-posts-interval-ms"}}) {
    if (const value::Value* v = Member(extra, from); v && v->IsNumber()) opts.Set(to, IntegerPart(Number(*v)));
  }
  if (const value::Value* v = Member(extra, "xmux"); v && v->IsMapping() && !v->AsMapping().empty()) {
    Proxy reuse = ReuseSettings(v->AsMapping());
    if (!reuse.empty()) opts.Set("reuse-settings", std::move(reuse));
  }
  if (const value::Value* v = Member(extra, "downloadSettings"); v && v->IsMapping()) {
    Proxy d = DownloadSettings(v->AsMapping());
    if (!d.empty()) opts.Set("download-settings", std::move(d));
  }
}

Result<void> handleVShareLink(NameRegistry& names, const url::URL& link, std::string_view scheme, Proxy& proxy) {
  url::Values query = link.Query();
  // The name counts even when the link is refused below.
  proxy.Set("name", uniqueName(names, link.fragment));
  std::string host = link.Hostname(), port = link.Port();
  if (host.empty()) return Fail(Error("url.Hostname() is empty"));
  if (port.empty()) return Fail(Error("url.Port() is empty"));
  proxy.Set("type", scheme);
  proxy.Set("server", host);
  proxy.Set("port", port);
  proxy.Set("uuid", link.user ? link.user->Username() : std::string());
  proxy.Set("udp", true);

  std::string security = Lower(query.Get("security"));
  if (security.ends_with("tls") || security == "reality") {
    proxy.Set("tls", true);
    std::string fp = query.Get("fp");
    proxy.Set("client-fingerprint", fp.empty() ? std::string("chrome") : fp);
    if (std::string alpn = query.Get("alpn"); !alpn.empty()) proxy.Set("alpn", SplitList(alpn));
    if (std::string pcs = query.Get("pcs"); !pcs.empty()) proxy.Set("fingerprint", pcs);
  }
  if (std::string sni = query.Get("sni"); !sni.empty()) proxy.Set("servername", sni);
  if (std::string pbk = query.Get("pbk"); !pbk.empty()) {
    Proxy reality;
    reality.Set("public-key", pbk);
    reality.Set("short-id", query.Get("sid"));
    if (query.Has("support-x25519mlkem768")) {
      if (auto b = text::ParseBool(query.Get("support-x25519mlkem768"))) reality.Set("support-x25519mlkem768", *b);
    }
    proxy.Set("reality-opts", std::move(reality));
  }
  std::string packet = query.Get("packetEncoding");
  if (packet == "packet") {
    proxy.Set("packet-addr", true);
  } else if (packet != "none") {
    proxy.Set("xudp", true);
  }

  std::string network = Lower(query.Get("type"));
  if (network.empty()) network = "tcp";
  std::string header_type = Lower(query.Get("headerType"));
  if (network == "tcp" && header_type == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  proxy.Set("network", network);
  if (network == "h2") {
    Proxy h2;
    std::string path = query.Get("path");
    h2.Set("path", path.empty() ? std::string("/") : path);
    if (std::string h = query.Get("host"); !h.empty()) h2.Set("host", value::Sequence{value::Value(h)});
    proxy.Set("h2-opts", std::move(h2));
  } else if (network == "grpc") {
    Proxy grpc;
    grpc.Set("grpc-service-name", query.Get("serviceName"));
    proxy.Set("grpc-opts", std::move(grpc));
  } else if (network == "http") {
    Proxy http;
    std::string path = query.Get("path");
    http.Set("path", value::Sequence{value::Value(path.empty() ? std::string("/") : path)});
    Proxy headers;
    if (std::string h = query.Get("host"); !h.empty()) headers.Set("Host", value::Sequence{value::Value(h)});
    http.Set("headers", std::move(headers));
    if (std::string m = query.Get("method"); !m.empty()) http.Set("method", m);
    proxy.Set("http-opts", std::move(http));
  } else if (network == "xhttp") {
    Proxy xhttp;
    for (const char* k : {"path", "host", "mode"}) {
      if (std::string v = query.Get(k); !v.empty()) xhttp.Set(k, v);
    }
    if (std::string extra = query.Get("extra"); !extra.empty()) {
      auto parsed = value::ParseJSON(extra, value::JSONReadOptions{true});
      if (parsed && parsed->IsMapping()) parseXHTTPExtra(parsed->AsMapping(), xhttp);
    }
    proxy.Set("xhttp-opts", std::move(xhttp));
  } else if (network == "ws" || network == "httpupgrade") {
    Proxy ws;
    Proxy headers;
    headers.Set("User-Agent", std::string(RandUserAgent()));
    headers.Set("Host", query.Get("host"));
    ws.Set("headers", std::move(headers));
    ws.Set("path", query.Get("path"));
    if (network == "httpupgrade") {
      proxy.Set("network", "ws");
      ws.Set("v2ray-http-upgrade", true);
    }
    if (std::string ed = query.Get("ed"); !ed.empty()) {
      auto n = text::Atoi(ed);
      if (!n) return Fail(text::Errorf("bad WebSocket max early data size: %v", n.error()));
      if (network == "ws") {
        ws.Set("max-early-data", *n);
        ws.Set("early-data-header-name", "Sec-WebSocket-Protocol");
      } else {
        ws.Set("v2ray-http-upgrade-fast-open", true);
      }
    }
    if (std::string eh = query.Get("eh"); !eh.empty()) ws.Set("early-data-header-name", eh);
    proxy.Set("ws-opts", std::move(ws));
  }
  return {};
}

}  // namespace zarvo::convert
