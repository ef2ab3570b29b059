#include "core-adapter/cmd/dezoravu/elevated.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core-adapter/protocol/pipe_client.h"
#include "core-adapter/runtime/elevation.h"
#include "platform/namedevent.h"
#include "platform/privilege.h"

namespace zarvo::coreadapter {

namespace {

constexpr auto kAbortPoll = std::chrono::milliseconds(250);
constexpr auto kHostExchange = std::chrono::seconds(5);

// What the events' operations and the abort watcher share.
struct Handshake {
  std::unique_ptr<platform::NamedEvent> ready, abort;
  runtime::ElevationLatch latch;
  std::atomic<bool> stop{false};
  std::thread watcher;
  std::atomic<bool> cleaned{false};
};

void WatchAbort(Handshake& h) {
  while (true) {
    if (h.latch.Load() != runtime::ElevationLatch::kWorking) return;
    if (h.stop.load()) return;
    auto set = h.abort->Wait(kAbortPoll);
    if (h.stop.load()) return;
    if (!set || *set) {
      // Whatever the take-over is doing, the host gave up on it.
      if (h.latch.ToAborted()) std::_Exit(2);
      return;
    }
  }
}

}  // namespace

Result<void> checkElevationIdentity(std::string_view owner, std::string_view ready_event) {
  return runtime::validateElevationIdentity(platform::CanAdministerNetwork(), platform::LocalUserIdentity(),
                                            owner, ready_event);
}

Result<ElevationEvents> openElevationReady(std::string_view owner, std::string_view ready_event) {
  if (auto r = checkElevationIdentity(owner, ready_event); !r) return Fail(r.error());
  auto h = std::make_shared<Handshake>();
  auto ready = platform::NamedEvent::Open(ready_event, platform::NamedEvent::Access::kSet);
  if (!ready) return Fail(ready.error());
  auto abort =
      platform::NamedEvent::Open(std::string(ready_event) + "-abort", platform::NamedEvent::Access::kWait);
  if (!abort) return Fail(abort.error());  // the ready event closes with its handle
  h->ready = std::move(*ready);
  h->abort = std::move(*abort);
  h->watcher = std::thread([h] { WatchAbort(*h); });
  ElevationEvents ev;
  ev.ready = [h]() -> Result<void> {
    if (!h->latch.ToReady()) return Fail(Error("提升权限交接已取消，未发送就绪通知"));
    return h->ready->Set();
  };
  ev.working = [h]() -> Result<void> {
    if (h->latch.Load() != runtime::ElevationLatch::kWorking) return Fail(Error("提升权限交接已取消"));
    return {};
  };
  ev.cleanup = [h] {
    if (h->cleaned.exchange(true)) return;
    h->stop.store(true);
    if (h->watcher.joinable()) h->watcher.join();
    h->ready.reset();
    h->abort.reset();
  };
  return ev;
}

Result<runtime::RuntimeHandoff> exportExistingHost(const std::string& /*data_dir*/) {
  auto conn = platform::DialLocal(kHostExchange, kHostExchange);
  if (!conn) return Fail(Errorf("读取原核心状态失败：{}", conn.error()));
  struct Closer {
    platform::ByteChannel& ch;
    ~Closer() { ch.Close(); }
  } closer{**conn};
  auto reply = protocol::exchangeLine(
      **conn, "{\"id\":\"elevation\",\"method\":\"host.exportState\",\"payload\":{}}\n");
  if (!reply) return Fail(reply.error());
  if (reply->ok) {
    auto h = runtime::decodeHandoff(reply->data.bytes);
    if (!h) return Fail(Error("原核心状态格式无效"));
    return std::move(*h);
  }
  if (reply->error)
    return Fail(protocol::NewAPIError(reply->error->code, reply->error->message, reply->error->retryable));
  return Fail(Error("原核心拒绝导出运行状态"));
}

Result<std::unique_ptr<platform::LocalListener>> runTunUpgrade(const TunUpgradeOps& ops) {
  if (auto r = ops.check_identity(); !r) return Fail(r.error());
  auto state = ops.export_state();
  if (!state) return Fail(state.error());
  if (auto v = ops.validate_state(*state); !v)
    return Fail(Errorf("虚拟网卡交接预校验失败，旧连接保持运行：{}", v.error()));
  if (auto w = ops.working(); !w) return Fail(w.error());
  // From here the old core is gone.
  if (auto s = ops.shutdown_old(); !s) return Fail(s.error());
  auto listener = ops.listen();
  if (!listener) return Fail(Errorf("接管本用户核心通道失败：{}", listener.error()));
  if (auto p = ops.recover_system_proxy(); !p) {
    ops.record_failure(p.error());
  } else {
    runtime::RuntimeHandoff with = *state;
    with.Start.Tun = true;
    if (auto a = ops.restore(with); !a) {
      Error failed = Errorf("虚拟网卡启动失败：{}", a.error());
      if (auto s = ops.stop(); !s) {
        ops.record_failure(Errorf("{}；清理未完成：{}", failed.Text(), s.error()));
      } else {
        runtime::RuntimeHandoff without = *state;
        without.Start.Tun = false;
        if (auto b = ops.restore(without); !b)
          ops.record_failure(Errorf("{}；原代理恢复失败：{}", failed.Text(), b.error()));
        else
          ops.record_failure(Error(failed.Text() + "；已恢复原代理连接，虚拟网卡未启用"));
      }
    }
  }
  if (auto r = ops.ready(); !r) {
    (void)ops.stop();
    (*listener)->Close();
    return Fail(r.error());
  }
  return std::move(*listener);
}

}  // namespace zarvo::coreadapter
