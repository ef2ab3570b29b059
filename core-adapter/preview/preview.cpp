#include "core-adapter/preview/preview.h"

#include "core-adapter/preview/quic.h"

#include "core-adapter/logs/logging.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/protocol/network_error.h"
#include "core-adapter/services/probe/request.h"
#include "core-adapter/settings/settings.h"
#include "engine/common/net/wrappers.h"
#include "engine/component/http/http.h"

namespace zarvo::coreadapter::preview {

namespace {

bool topBool(const value::Mapping& m, std::string_view key) {
  const auto* v = m.Find(key);
  return v && v->IsBool() && v->AsBool();
}

// The measured connection handed to the HTTP client: its closes do not
// end it, the measurement does.
class keptConn final : public net::TransparentWrapper {
 public:
  using TransparentWrapper::TransparentWrapper;
  void Close() override {}
};

async::Task<Result<net::ConnPtr>> sameConn(net::ConnPtr c) { co_return c; }

}  // namespace

Result<previewDelayPlan> preparePreviewProbe(const async::Context& ctx, previewConfigMemo& memo,
                                             const previewRunOptions& run, const previewDNSLookupMaker& makeLookup) {
  if (auto r = settings::validateTestURL(run.options.url); !r) return Fail(r.error());
  auto prepared = memo.prepare(ctx, run.settingsJSON, run.systemDNS,
                               previewConfigOptions{.config = run.options.config,
                                                    .customOverride = run.options.customOverride});
  if (!prepared) return Fail(prepared.error());
  auto route = previewRouteFromConfig((*prepared)->raw, run.options.name, makeLookup);
  if (!route) return Fail(route.error());
  if (auto err = ctx.Err()) return Fail(*err);
  previewDelayPlan plan{.prepared = *prepared,
                        .route = std::move(*route),
                        .concurrent = topBool((*prepared)->raw, "tcp-concurrent"),
                        .unified = topBool((*prepared)->raw, "unified-delay")};
  return plan;
}


async::Task<Result<uint16_t>> previewURLTest(async::Context ctx, previewProxyDial dial, std::string url,
                                             bool unified) {
  auto metadata = probe::metadataForURL(url);
  if (!metadata) co_return Fail(std::move(metadata.error()));
  auto start = std::chrono::steady_clock::now();
  auto dialOp = dial(ctx, *metadata);
  auto dialed = co_await std::move(dialOp);
  if (!dialed) co_return Fail(std::move(dialed.error()));
  net::ConnPtr conn = *dialed;
  struct closing {
    net::ConnPtr c;
    ~closing() { c->Close(); }
  } close{conn};
  auto kept = std::make_shared<keptConn>(conn);
  auto request = [&]() {
    std::vector<http::Option> options{
        http::WithDialFunc([kept](async::Context, std::string, std::string) { return sameConn(kept); }),
        http::WithoutRedirects()};
    return http::HttpRequest(ctx, url, "HEAD", {}, "", std::move(options));
  };
  auto first = co_await request();
  if (!first) co_return Fail(std::move(first.error()));
  (*first)->Close();
  if (unified) {
    auto again = std::chrono::steady_clock::now();
    auto second = co_await request();
    if (second) {
      (*second)->Close();
      start = again;
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  co_return static_cast<uint16_t>(std::max<int64_t>(1, ms));
}

async::Task<Result<uint16_t>> measurePreviewDelay(async::Context ctx, previewDelayPlan plan, std::string url,
                                                  std::chrono::milliseconds timeout, previewDialFunc dial) {
  auto [bounded, cancel] = async::WithTimeout(ctx, timeout);
  if (isPreviewQUICNode(plan.route.entry)) {
    auto op = previewQUICURLTest(bounded, plan.route.entry, plan.route.network, plan.route.resolve, std::move(url),
                                 plan.unified, std::move(dial));
    auto r = co_await std::move(op);
    auto ended = bounded.Err();
    cancel();
    if (ended) co_return Fail(*ended);
    co_return r;
  }
  auto d = std::make_shared<previewDialer>(ctx, plan.route.network, plan.route.resolve, plan.concurrent, false,
                                           std::move(dial));
  // The sockets go when the time-out or the preview ends.
  auto closeAtEnd = bounded.OnDone([d] { d->close(); });
  auto opened = openTCP(plan.route, d);
  if (!opened) {
    cancel();
    d->close();
    co_return Fail(protocol::NewAPIError("INVALID_CONFIG", "节点参数未通过 Harlun 协议解析，请检查节点配置"));
  }
  previewTCPRoute route = std::move(opened->first);
  previewCloser closer = std::move(opened->second);
  previewProxyDial through = [route](async::Context c, constant::MetadataPtr m) {
    return route.DialContext(std::move(c), std::move(m));
  };
  auto op = previewURLTest(bounded, std::move(through), std::move(url), plan.unified);
  auto r = co_await std::move(op);
  auto ended = bounded.Err();
  cancel();
  d->close();
  closer();
  if (ended) co_return Fail(*ended);
  co_return r;
}

std::optional<Error> previewError(bool stale, const std::optional<Error>& ctxErr, const Error* err,
                                  const std::string& name) {
  if (stale || (ctxErr && Is(*ctxErr, errs::Canceled())))
    return protocol::NewAPIError("STALE_OPERATION", "连接状态或本地偏好已改变，已丢弃独立测速结果", true);
  if (err && protocol::OwnAPIError(*err)) return *err;
  const bool deadline = (ctxErr && Is(*ctxErr, errs::ContextDeadline())) || (err && Is(*err, errs::ContextDeadline()));
  if (deadline || (err && protocol::networkErrorKind(*err) == protocol::kNetworkErrorTimeout))
    return protocol::NewAPIError("DELAY_TIMEOUT", "节点 " + name + " 独立测速超时", true);
  if (!err) return std::nullopt;
  return protocol::NewAPIError("DELAY_FAILED", "节点 " + name + " 独立测速失败（" +
                                                   std::string(protocol::networkErrorKind(*err)) +
                                                   "）：" + logs::redactLog(err->Text()),
                               true);
}

}  // namespace zarvo::coreadapter::preview
