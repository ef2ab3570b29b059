#include "engine/transport/tlsmirror/carrier.h"

#include "engine/transport/tlsmirror/enrollment.h"

namespace zarvo::tlsmirror {

namespace {

struct ServeFlags {
  std::atomic<bool> readySignalled{false};
  bool enrolled = false;  // touched by the server-to-client worker only
};
using ReadyFunc = std::function<void(std::shared_ptr<HiddenConn>)>;

Task<Result<bool>> InboundWeak(std::weak_ptr<HiddenConn> weak, Record* r) {
  auto c = weak.lock();
  if (!c) co_return false;
  co_return co_await c->HandleInboundRecord(r);
}

Task<Result<bool>> ServerInbound(std::weak_ptr<HiddenConn> weak, std::shared_ptr<ServeFlags> flags,
                                 ReadyFunc ready, Record* r) {
  auto c = weak.lock();
  if (!c) co_return false;
  auto res = co_await c->HandleInboundRecord(r);
  if (res && *res && !flags->readySignalled.exchange(true) && ready) ready(c);
  co_return res;
}

Task<Result<bool>> NotConsumed() { co_return false; }

// The hooks hold the connection weakly: it holds the relay.
MessageHook InboundHook(std::weak_ptr<HiddenConn> weak) {
  return [weak](Record* r) -> Task<Result<bool>> { return InboundWeak(weak, r); };
}

TxHook OutboundHook(std::weak_ptr<HiddenConn> weak) {
  return [weak](Record& r) -> Result<bool> {
    auto c = weak.lock();
    if (!c) return false;
    return c->HandleOutboundRecordTx(r);
  };
}

}  // namespace

Result<Carrier> NewClientCarrier(net::ConnPtr local, net::ConnPtr network, Key32 key, const Config& cfg) {
  auto relay = MirrorConn::New(Context::Background(), local, network, cfg);
  auto conn = HiddenConn::New(Context::Background(), relay, key, false, cfg);
  if (!conn) {
    relay->Close();
    return Fail(conn.error());
  }
  std::weak_ptr<HiddenConn> weak = *conn;
  relay->onS2CMessage = InboundHook(weak);
  relay->onC2SMessageTx = OutboundHook(weak);
  relay->Start();
  return Carrier{relay, *conn};
}

Result<Carrier> NewServerCarrier(Context ctx, net::ConnPtr accepted, net::ConnPtr mirrored, Key32 key,
                                 const Config& cfg, std::function<void(std::shared_ptr<HiddenConn>)> ready,
                                 std::shared_ptr<EnrollmentRegistry> registry) {
  auto relay = MirrorConn::New(ctx, accepted, mirrored, cfg);
  auto conn = HiddenConn::New(ctx, relay, key, true, cfg);
  if (!conn) {
    accepted->Close();
    mirrored->Close();
    relay->Close();
    return Fail(conn.error());
  }
  std::weak_ptr<HiddenConn> weak = *conn;
  auto flags = std::make_shared<ServeFlags>();
  relay->onC2SMessage = [weak, flags, ready = std::move(ready)](Record* r) -> Task<Result<bool>> {
    return ServerInbound(weak, flags, ready, r);
  };
  if (cfg.ConnectionEnrolment && registry) {
    auto processor = registry->ProcessorFor(key);
    relay->onS2CMessage = [weak, flags, processor](Record* r) -> Task<Result<bool>> {
      if (r->recordType == kTypeHandshake && !flags->enrolled) {
        if (auto c = weak.lock()) {
          if (auto randoms = c->mirror()->HandshakeRandom()) {
            auto remove = processor->Add(c, randoms->first, randoms->second);
            if (remove) {
              c->SetEnrollmentRemove(std::move(*remove));
              flags->enrolled = true;
            }
          }
        }
      }
      return NotConsumed();
    };
  }
  relay->onS2CMessageTx = OutboundHook(weak);
  relay->onClose = [weak] {
    if (auto c = weak.lock()) c->RemoveEnrollment();
  };
  relay->owner = *conn;
  relay->Start();
  return Carrier{relay, *conn};
}

}  // namespace zarvo::tlsmirror
