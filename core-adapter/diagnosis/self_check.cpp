/*
 * Checks whether sites can be reached through the local proxy. Up to three workers draw target
 * indexes from one shared counter; for each target probeOne opens a CONNECT tunnel, sends a HEAD
 * request through it and turns the answer or the error into a result. Every probe is bound to one
 * context that carries the overall budget. probeServices waits for all workers before it returns,
 * because they write into its local result list through a pointer.
 */
#include "core-adapter/diagnosis/self_check.h"

#include <atomic>
#include <future>
#include <memory>

#include "core-adapter/services/probe/request.h"
#include "core-adapter/snapshot/snapshot.h"
#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/tcp.h"

namespace zarvo::coreadapter::diagnosis {

namespace {

using async::Task;
constexpr size_t kSlots = 3;
constexpr size_t kMaxProxyReply = 8192;

// Carries the status code as an int payload, which probeOne reads back to tell a proxy that
// answered from one that did not.
Error proxyAnswered(int code) { return Error::WithPayload("proxy answered", code); }

// The proxy's answer to CONNECT, up to the blank line: 200 or the code.
Task<Result<int>> readProxyReply(net::ConnPtr conn) {
  std::string head;
  char buf[512];
  // A reply may arrive in pieces, so reading goes on until the blank line shows up. The size is
  // tested before each read, so the text can grow to 8192 + 512 bytes.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxProxyReply) co_return Fail(Error("proxy reply too long"));
    auto n = co_await conn->Read(net::Bytes(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Fail(Error("proxy closed the connection"));
    head.append(buf, *n);
  }
  // "HTTP/1.1 200 Connection established"
  auto sp = head.find(' ');
  // Three digits must follow the first space: in "HTTP/1.1 200" the space is at 8, the digits are
  // at 9 to 11, and at least 12 bytes are needed.
  if (sp == std::string::npos || head.size() < sp + 4) co_return Fail(Error("malformed proxy reply"));
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') co_return Fail(Error("malformed proxy reply"));
    // For "200" the value goes 0, 2, 20, 200.
    code = code * 10 + (head[i] - '0');
  }
  co_return code;
}

// A tunnel to the target's host and port through the local proxy.
Task<Result<net::ConnPtr>> tunnel(uint16_t port, std::string hostPort, selfCheckLimits limits) {
  // Once the dial has succeeded, each failing path closes the connection itself before it returns.
  auto dial = net::DialTcp({netip::Addr::V4Loopback(), port});
  auto dialed = co_await async::Timeout(limits.connect, std::move(dial));
  if (!dialed) co_return Fail(dialed.error());
  net::ConnPtr conn = *dialed;
  std::string req = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n";
  auto w = co_await conn->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (!w) {
    conn->Close();
    co_return Fail(w.error());
  }
  auto read = readProxyReply(conn);
  auto code = co_await async::Timeout(limits.responseHeader, std::move(read));
  if (!code || *code != 200) {
    conn->Close();
    // A refusal keeps its code, while a read error or a timeout is passed on unchanged.
    co_return Fail(code ? proxyAnswered(*code) : code.error());
  }
  co_return conn;
}

Task<Result<probe::ProbeResponse>> probeThroughProxy(uint16_t port, serviceTarget target, selfCheckLimits limits) {
  auto md = probe::metadataForURL(target.address);
  if (!md) co_return Fail(md.error());
  std::string hostPort = (*md)->RemoteAddress();
  auto open = tunnel(port, std::move(hostPort), limits);
  auto conn = co_await std::move(open);
  if (!conn) co_return Fail(conn.error());
  // TLS and the answer's head share one limit: both happen inside the
  // single request below.
  auto request = probe::requestThroughConnWithUserAgent(async::Context::Background(), *conn, target.address, "HEAD",
                                                        std::string(kSelfCheckAgent));
  // With the defaults this is 3000 + 4000 = 7000 ms, so the 5000 ms budget bound in probeOne runs
  // out first.
  co_return co_await async::Timeout(limits.tlsHandshake + limits.responseHeader, std::move(request));
}

Task<ServiceResult> probeOne(async::Context ctx, uint16_t port, serviceTarget target, selfCheckLimits limits) {
  ServiceResult r{.name = target.name, .status = "error"};
  // A target whose turn comes after the budget is spent fails at once, without opening a
  // connection.
  if (ctx.Err()) {
    r.message = "检测超时";
    co_return r;
  }
  const auto start = std::chrono::steady_clock::now();
  auto job = probeThroughProxy(port, target, limits);
  auto answer = co_await async::Bind(ctx, std::move(job));
  int code = 0;
  if (answer) {
    code = answer->StatusCode;
  } else if (const int* c = answer.error().PayloadAs<int>()) {
    code = *c;  // the proxy's own answer stands for the site's
  }
  // Zero means that neither the site nor the proxy gave a status.
  if (code != 0) {
    r.statusCode = code;
    // Redirects count as reachable, and only a reachable site gets a delay. That delay covers the
    // dial, the CONNECT, TLS and the request.
    if (code >= 200 && code <= 399) {
      r.status = "ok";
      r.delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    } else {
      r.message = "HTTP " + std::to_string(code);
    }
    co_return r;
  }
  r.message = ctx.Err() ? "检测超时" : "本核心代理无法访问该站点";
  co_return r;
}

}  // namespace

std::vector<ServiceResult> probeServices(uint16_t port, const std::vector<serviceTarget>& targets,
                                         const selfCheckLimits& limits) {
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), limits.budget);
  // Sized up front, so workers write to separate elements without a lock and the order follows the
  // targets.
  std::vector<ServiceResult> results(targets.size());
  auto next = std::make_shared<std::atomic<size_t>>(0);
  std::vector<std::future<void>> workers;
  // Three workers take the targets in turn: a target waits for a free slot,
  // or for the end of the budget.
  for (size_t w = 0; w < std::min(kSlots, targets.size()); ++w) {
    auto done = std::make_shared<std::promise<void>>();
    workers.push_back(done->get_future());
    // The lambda captures nothing and takes its state as parameters, which live in the coroutine's
    // frame. Captures would be gone with the temporary lambda.
    async::Spawn(async::Runtime::Default().NextExecutor(),
                 [](async::Context ctx, uint16_t port, const std::vector<serviceTarget>* targets,
                    std::vector<ServiceResult>* results, std::shared_ptr<std::atomic<size_t>> next,
                    selfCheckLimits limits, std::shared_ptr<std::promise<void>> done) -> Task<void> {
                   // fetch_add gives each index to one worker; a worker that draws an index past
                   // the end stops.
                   for (size_t i; (i = next->fetch_add(1)) < targets->size();)
                     (*results)[i] = co_await probeOne(ctx, port, (*targets)[i], limits);
                   done->set_value();
                 }(ctx, port, &targets, &results, next, limits, done));
  }
  // targets and results are reached by pointer, so no worker may still be running on return.
  for (auto& f : workers) f.wait();
  cancel();
  return results;
}

void appendJSON(std::string& out, const ServiceResult& r) {
  snapshot::detail::ObjectWriter w(out);
  w.String("name", r.name);
  w.String("status", r.status);
  // A delay of 0 is still written because presence decides, whereas a status code of 0 is left
  // out.
  if (r.delay) w.Int("delay", *r.delay);
  if (r.statusCode) w.Int("statusCode", r.statusCode);
  if (!r.message.empty()) w.String("message", r.message);
  w.End();
}

}  // namespace zarvo::coreadapter::diagnosis
