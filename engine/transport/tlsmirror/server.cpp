#include "engine/transport/tlsmirror/server.h"

#include "engine/transport/tlsmirror/carrier.h"

namespace zarvo::tlsmirror {

Task<Result<std::shared_ptr<HiddenConn>>> ServeConnReady(Context ctx, net::ConnPtr accepted,
                                                         net::ConnPtr mirrored, Config cfg,
                                                         std::shared_ptr<EnrollmentRegistry> registry) {
  auto key = DecodePrimaryKey(cfg.PrimaryKey);
  if (!key) {
    accepted->Close();
    mirrored->Close();
    co_return Fail(key.error());
  }
  using Ready = Chan<std::shared_ptr<HiddenConn>>;
  auto readyQ = std::make_shared<Ready>(1);
  std::weak_ptr<Ready> weakQ = readyQ;
  auto ready = [weakQ](std::shared_ptr<HiddenConn> c) {
    if (auto q = weakQ.lock()) q->TryPush(c);
  };
  auto carrier = NewServerCarrier(ctx, accepted, mirrored, *key, cfg, std::move(ready), std::move(registry));
  if (!carrier) co_return Fail(carrier.error());
  Stops stops;
  stops.Ctx(ctx).Ctx(carrier->relay->ctx());
  auto got = co_await Pop(readyQ.get(), stops);
  if (!got) {
    carrier->relay->Close();
    co_return Fail(got.error());
  }
  co_return std::move(*got);
}

}  // namespace zarvo::tlsmirror
