/*
 * Adds a callback to a connection and leaves the rest of its behaviour to the connection inside.
 * The close hooks sit behind a once_flag and run after the inner Close. The first-write report
 * hangs on an atomic flag, which also decides whether a relay may write past the wrapper. The
 * classes are local to this unit, so callers get them through the factory functions at the end, as
 * plain connection pointers.
 */
#include "engine/adapter/outbound/hooks.h"

#include <atomic>
#include <mutex>

#include "engine/adapter/outbound/forward.h"

namespace zarvo::outbound {

namespace {

// Forwards everything, the chain included, to the wrapped outbound stream.
class chainedWrapper : public detail::ForwardConn<constant::ConnPtr> {
 public:
  explicit chainedWrapper(constant::ConnPtr c) : ForwardConn(std::move(c)) {}

  constant::Chain Chains() const override { return c_->Chains(); }
  constant::Chain ProviderChains() const override { return c_->ProviderChains(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { c_->AppendToChains(a); }
  std::string RemoteDestination() const override { return c_->RemoteDestination(); }
  // The reference is handed inward, so with nested wrappers it travels to the connection they
  // enclose. The cast is a run-time test: a connection that is no RefHolder is not given the
  // reference.
  void AddRef(std::shared_ptr<const void> ref) override {
    if (auto* h = dynamic_cast<RefHolder*>(c_.get())) h->AddRef(std::move(ref));
  }
};

// Inherits the replaceable answers of ForwardConn, so a relay may move bytes without touching this
// object. Only Close is certain to matter here; a hook must not rely on traffic having passed
// through.
class closeHookConn final : public chainedWrapper {
 public:
  closeHookConn(constant::ConnPtr c, std::function<void()> hook) : chainedWrapper(std::move(c)), hook_(std::move(hook)) {}
  void Close() override {
    c_->Close();
    // The inner Close runs on every call, the hook on the first one only. A concurrent second
    // caller waits here until the hook has returned. The hook must not close this same wrapper, as
    // re-entering call_once on one flag can deadlock.
    std::call_once(once_, [this] {
      if (hook_) hook_();
    });
  }

 private:
  std::once_flag once_;
  std::function<void()> hook_;
};

// Opaque until its first write has been reported, so the relay's first
// write passes through it.
class firstWriteConn final : public chainedWrapper {
 public:
  firstWriteConn(constant::ConnPtr c, std::function<void(std::optional<Error>)> report)
      : chainedWrapper(std::move(c)), report_(std::move(report)) {}

  Task<Result<size_t>> Write(net::ConstBytes b) override {
    // Once the report is out, the inner task is returned directly and no extra coroutine frame is
    // made.
    if (done_.load()) return c_->Write(b);
    return FirstWrite(this, b);
  }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    if (done_.load()) return c_->WriteBuffer(std::move(b));
    return FirstWriteBuffer(this, std::move(b));
  }
  // Only the write side is held back; the read side is replaceable from the start.
  bool WriterReplaceable() const override { return done_.load(); }
  // This and the next two answer 0 while the wrapper is opaque, then switch to the inner
  // connection's values together with WriterReplaceable.
  size_t FrontHeadroom() const override { return done_.load() ? c_->FrontHeadroom() : 0; }
  size_t RearHeadroom() const override { return done_.load() ? c_->RearHeadroom() : 0; }
  size_t PayloadLimit() const override { return done_.load() ? c_->PayloadLimit() : 0; }

 private:
  void Report(std::optional<Error> err) {
    bool expected = false;
    // Two writes may both start before either ends; the first to finish flips the flag and
    // reports, the other finds it true and stays silent. The flag is set before the callback runs,
    // so a write made from inside the callback goes straight to the inner connection.
    if (done_.compare_exchange_strong(expected, true) && report_) report_(std::move(err));
  }
  // self is a plain pointer and b a view, so the caller keeps both the wrapper and the bytes alive
  // until the task ends.
  static Task<Result<size_t>> FirstWrite(firstWriteConn* self, net::ConstBytes b) {
    auto r = co_await self->c_->Write(b);
    // A failed write uses up the report as well: a later successful retry is not reported.
    self->Report(r ? std::nullopt : std::optional<Error>(r.error()));
    co_return r;
  }
  static Task<Result<void>> FirstWriteBuffer(firstWriteConn* self, buf::Buffer b) {
    auto r = co_await self->c_->WriteBuffer(std::move(b));
    self->Report(r ? std::nullopt : std::optional<Error>(r.error()));
    co_return r;
  }

  std::atomic<bool> done_{false};
  std::function<void(std::optional<Error>)> report_;
};

// Spells out its forwarding because detail::ForwardPacketConn implements net::PacketConn only and
// knows nothing of chains or ResolveUDP.
class closeHookPacketConn final : public constant::PacketConn, public RefHolder {
 public:
  closeHookPacketConn(constant::PacketConnPtr c, std::function<void()> hook) : c_(std::move(c)), hook_(std::move(hook)) {}
  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override { return c_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    return c_->WriteTo(buf, std::move(to));
  }
  Task<Result<net::packet::PooledDatagram>> WaitReadFrom() override { return c_->WaitReadFrom(); }
  void Close() override {
    c_->Close();
    // Same order as for streams: the inner connection is closed before the hook runs.
    std::call_once(once_, [this] {
      if (hook_) hook_();
    });
  }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  Task<Result<void>> ResolveUDP(constant::Context ctx, constant::MetadataPtr m) override {
    return c_->ResolveUDP(std::move(ctx), std::move(m));
  }
  constant::Chain Chains() const override { return c_->Chains(); }
  constant::Chain ProviderChains() const override { return c_->ProviderChains(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { c_->AppendToChains(a); }
  std::string RemoteDestination() const override { return c_->RemoteDestination(); }
  void AddRef(std::shared_ptr<const void> ref) override {
    if (auto* h = dynamic_cast<RefHolder*>(c_.get())) h->AddRef(std::move(ref));
  }

 private:
  constant::PacketConnPtr c_;
  std::once_flag once_;
  std::function<void()> hook_;
};

}  // namespace

// An empty hook is allowed and skipped at Close, but c must not be null, since the forwarding
// methods use it unchecked. The same holds for the two factories below.
constant::ConnPtr NewCloseHookConn(constant::ConnPtr c, std::function<void()> hook) {
  return std::make_shared<closeHookConn>(std::move(c), std::move(hook));
}
constant::PacketConnPtr NewCloseHookPacketConn(constant::PacketConnPtr c, std::function<void()> hook) {
  return std::make_shared<closeHookPacketConn>(std::move(c), std::move(hook));
}
constant::ConnPtr NewFirstWriteConn(constant::ConnPtr c, std::function<void(std::optional<Error>)> report) {
  return std::make_shared<firstWriteConn>(std::move(c), std::move(report));
}

}  // namespace zarvo::outbound
