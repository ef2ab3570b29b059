// TCP Fast Open: the dial is deferred to the first Write, whose bytes ride in
// the handshake. A Read before that waits for the dial, but no longer than 5
// seconds after dialTFO returned.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/timeout.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/dialer/socket.h"

namespace zarvo::dialer {

namespace asio = boost::asio;

namespace {

constexpr auto kTfoDialTimeout = std::chrono::seconds(5);

class tfoConn final : public net::Conn, public std::enable_shared_from_this<tfoConn> {
 public:
  using DialFn = std::function<Task<Result<net::ConnPtr>>(async::Context, std::vector<uint8_t>)>;

  tfoConn(net::Executor ex, DialFn dial) : ex_(ex), dialed_(ex), expiry_(ex), dialFn_(std::move(dial)) {
    // The dial's own context: 5 seconds from now, not tied to the caller's.
    // (Its deadline runs on this executor's timer rather than as a context
    // deadline, so that Close can end it early cheaply.)
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    dialed_.expires_at(std::chrono::steady_clock::time_point::max());
    expiry_.expires_after(kTfoDialTimeout);
    expiry_.async_wait([cancel](boost::system::error_code ec) {
      if (!ec) cancel(errs::ContextDeadline());
    });
  }
  ~tfoConn() override { cancel_(); }

  // The real dial with the early data.
  Task<Result<void>> Dial(std::vector<uint8_t> early) {
    auto self = shared_from_this();
    auto c = co_await dialFn_(ctx_, std::move(early));
    if (!c) co_return Fail(c.error());
    if (closed_) {
      (*c)->Close();
      co_return Fail(ErrClosedPipe());
    }
    conn_ = *c;
    dialed_.cancel();  // hands the connection over to a waiting reader
    co_return Result<void>{};
  }

  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (closed_) co_return Fail(ErrClosedPipe());
    if (conn_) co_return co_await conn_->Write(buf);
    auto r = co_await Dial(std::vector<uint8_t>(buf.begin(), buf.end()));
    if (!r) co_return Fail(r.error());
    co_return buf.size();
  }

  Task<Result<size_t>> Read(net::Bytes buf) override {
    if (closed_) co_return Fail(ErrClosedPipe());
    if (!conn_) {
      auto self = shared_from_this();
      auto w = co_await async::Bind(ctx_, WaitDialed());
      if (!conn_) co_return Fail(errs::UnexpectedEOF());
      (void)w;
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
    auto [ec] = co_await dialed_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    co_return Result<void>{};
  }

  net::Executor ex_;
  asio::steady_timer dialed_;
  asio::steady_timer expiry_;
  DialFn dialFn_;
  async::Context ctx_ = async::Context::Background();
  async::CancelFunc cancel_;
  net::ConnPtr conn_;
  bool closed_ = false;
};

}  // namespace

const Error& ErrClosedPipe() {
  static const Error e("io: read/write on closed pipe");
  return e;
}

bool tfoAvailable() { return platform::FastOpenAvailable(); }

net::ConnPtr dialTFO(const net::Executor& ex, std::string network, netip::AddrPort address,
                     sockopt::SocketDialer d) {
  return std::make_shared<tfoConn>(
      ex, [network = std::move(network), address, d = std::move(d)](async::Context ctx, std::vector<uint8_t> early) {
        return detail::DialSocketTFO(std::move(ctx), network, address, d, std::move(early));
      });
}

}  // namespace zarvo::dialer
