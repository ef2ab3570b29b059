// A flow handler for protocol-library tests: every stream and every
// datagram comes back to where it came from, and each flow is noted as
// "<protocol> <user> <destination>" (the user from net::kAuthUserKey, "?"
// when none). Header only, on the flow-handler interface alone.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/common/net/flow_handler.h"

namespace zarvo::testing {

class EchoFlows final : public net::FlowHandler {
 public:
  async::Task<Result<void>> NewConnection(async::Context ctx, net::ConnPtr conn, net::ProtocolMetadata md) override {
    Note(ctx, md);
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto read = conn->Read(b);
      auto n = co_await std::move(read);
      if (!n) break;
      auto write = conn->Write(net::ConstBytes(b.data(), *n));
      if (!co_await std::move(write)) break;
    }
    conn->Close();
    co_return Result<void>{};
  }
  async::Task<Result<void>> NewPacketConnection(async::Context ctx, net::PacketConnPtr pc,
                                                net::ProtocolMetadata md) override {
    Note(ctx, md);
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto read = pc->ReadFrom(b);
      auto d = co_await std::move(read);
      if (!d) break;
      auto write = pc->WriteTo(net::ConstBytes(b.data(), d->size), d->from);
      if (!co_await std::move(write)) break;
    }
    pc->Close();
    co_return Result<void>{};
  }
  void NewError(async::Context, const Error&) override {}

  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void Note(const async::Context& ctx, const net::ProtocolMetadata& md) {
    const std::string* user = ctx.Value(net::kAuthUserKey);
    std::lock_guard lk(mu_);
    seen_.push_back(md.Protocol + " " + (user ? *user : "?") + " " + md.Destination.ToString());
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

}  // namespace zarvo::testing
