// TCP Fast Open: the dial is deferred to the first Write, whose bytes ride in
// the handshake. A Read before that waits for the dial, but no longer than 5
// seconds after dialTFO returned. The dial itself gets 5 seconds of its own,
// counted from that first Write: a connection first written to long after
// it was made still dials (the limit that bounds waiting readers would long
// have passed).
#include <atomic>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/dialer/internal.h"
#include "engine/component/dialer/socket.h"

namespace zarvo::dialer {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kTfoDialTimeout = std::chrono::seconds(5);
std::atomic<int64_t> tfoTimeoutMs{kTfoDialTimeout.count()};

std::chrono::milliseconds TfoTimeout() { return std::chrono::milliseconds(tfoTimeoutMs.load()); }

class tfoConn final : public net::Conn, public std::enable_shared_from_this<tfoConn> {
 public:
  using DialFn = std::function<Task<Result<net::ConnPtr>>(async::Context, std::vector<uint8_t>)>;

  tfoConn(net::Executor ex, DialFn dial) : ex_(ex), expiry_(ex), dialFn_(std::move(dial)) {
    // How long a reader waits for the dial: 5 seconds from now, not tied to
    // the caller's context. (Its deadline runs on this executor's timer
    // rather than as a context deadline, so that Close can end it early
    // cheaply.)
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    expiry_.expires_after(TfoTimeout());
    expiry_.async_wait([cancel = cancel](boost::system::error_code ec) {  // clang 14 cannot capture a binding
      if (!ec) cancel(errs::ContextDeadline());
    });
  }
  ~tfoConn() override {
    cancel_();
    dialCancel_();
  }

  // The real dial with the early data, under a time limit that starts now
  // (and that Close also ends).
  Task<Result<void>> Dial(std::vector<uint8_t> early) {
    auto self = shared_from_this();
    auto [dialCtx, dialCancel] = async::WithTimeout(async::Context::Background(), TfoTimeout());
    dialCancel_ = dialCancel;
    auto dial = dialFn_(dialCtx, std::move(early));
    auto c = co_await std::move(dial);
    dialCancel();
    if (!c) co_return Fail(c.error());
    if (closed_) {
      (*c)->Close();
      co_return Fail(ErrClosedPipe());
    }
    conn_ = *c;
    dialed_.Notify();  // hands the connection over to a waiting reader
    co_return Result<void>{};
  }

  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (closed_) co_return Fail(ErrClosedPipe());
    if (conn_) co_return co_await conn_->Write(buf);
    std::vector<uint8_t> early(buf.begin(), buf.end());
    auto dial = Dial(std::move(early));
    auto r = co_await std::move(dial);
    if (!r) co_return Fail(r.error());
    co_return buf.size();
  }

  Task<Result<size_t>> Read(net::Bytes buf) override {
    if (closed_) co_return Fail(ErrClosedPipe());
    if (!conn_) {
      auto self = shared_from_this();
      auto wait = async::Bind(ctx_, WaitDialed());
      co_await std::move(wait);
      if (!conn_) co_return Fail(errs::UnexpectedEOF());
    }
    co_return co_await conn_->Read(buf);
  }

  Task<Result<void>> CloseWrite() override {
    if (!conn_) co_return Fail(ErrClosedPipe());
    co_return co_await conn_->CloseWrite();
  }

  void Close() override {
    asio::dispatch(ex_, [self = shared_from_this()] {
      self->closed_ = true;
      self->cancel_();
      self->dialCancel_();
      self->expiry_.cancel();
      if (self->conn_) self->conn_->Close();
    });
  }

  netip::AddrPort LocalAddr() const override { return conn_ ? conn_->LocalAddr() : netip::AddrPort(); }
  netip::AddrPort RemoteAddr() const override { return conn_ ? conn_->RemoteAddr() : netip::AddrPort(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_ ? conn_->SetReadDeadline(d) : Result<void>{}; }
  Result<void> SetWriteDeadline(net::Deadline d) override {
    return conn_ ? conn_->SetWriteDeadline(d) : Result<void>{};
  }
  net::Executor GetExecutor() const override { return ex_; }

  net::Conn* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return conn_ != nullptr; }
  bool WriterReplaceable() const override { return conn_ != nullptr; }
  bool NeedHandshake() const override { return conn_ == nullptr; }
  bool NeedAdditionalReadDeadline() const override { return conn_ == nullptr; }

 private:
  Task<Result<void>> WaitDialed() {
    uint64_t gen = dialed_.Generation();
    if (!conn_) {
      auto wait = dialed_.Wait(gen);
      co_await std::move(wait);
    }
    co_return Result<void>{};
  }

  net::Executor ex_;
  async::Notifier dialed_;
  asio::steady_timer expiry_;
  DialFn dialFn_;
  async::Context ctx_ = async::Context::Background();
  async::CancelFunc cancel_;
  async::CancelFunc dialCancel_;
  net::ConnPtr conn_;
  bool closed_ = false;
};

}  // namespace

void SetFastOpenTimeoutForTesting(std::chrono::milliseconds limit) {
  tfoTimeoutMs = limit.count() > 0 ? limit.count() : kTfoDialTimeout.count();
}

const Error& ErrClosedPipe() {
  static const Error e("io: read/write on closed pipe");
  return e;
}

bool tfoAvailable() { return platform::FastOpenAvailable(); }

net::ConnPtr dialTFO(const net::Executor& ex, std::string network, netip::AddrPort address,
                     sockopt::SocketDialer d, ConnectObservers observers) {
  // The dial runs later under a context of its own; the caller's connect
  // observers still see it.
  return std::make_shared<tfoConn>(ex, [network = std::move(network), address, d = std::move(d),
                                        observers = std::move(observers)](async::Context ctx,
                                                                          std::vector<uint8_t> early) {
    return detail::DialSocketTFO(WithConnectObservers(ctx, observers), network, address, d, std::move(early));
  });
}

}  // namespace zarvo::dialer
