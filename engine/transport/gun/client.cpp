// The client half: transports (one HTTP/2 connection set each) and the pool.
#include <boost/asio/this_coro.hpp>

#include "engine/common/net/deadline/deadline.h"
#include "engine/transport/gun/gun.h"

namespace zarvo::gun {

namespace {

// The write end of the request body's pipe.
class PipeWriter final : public BodyWriter {
 public:
  explicit PipeWriter(std::shared_ptr<net::deadline::PipeConn> p) : p_(std::move(p)) {}
  Task<Result<size_t>> Write(net::ConstBytes b) override { return p_->Write(b); }
  bool CanClose() const override { return true; }
  Result<void> Close() override {
    p_->Close();
    return {};
  }

 private:
  std::shared_ptr<net::deadline::PipeConn> p_;
};

}  // namespace

Transport::Transport(RoundTripperPtr rt, Config cfg)
    : rt_(std::move(rt)),
      cfg_(std::move(cfg)),
      path_(ServiceNameToPath(cfg_.ServiceName)),
      count_(std::make_shared<std::atomic<int64_t>>(0)) {
  std::tie(ctx_, cancel_) = async::WithCancel(async::Context::Background());
}

Transport::~Transport() { cancel_(); }

Result<net::ConnPtr> Transport::Dial(const net::Executor& ex) {
  auto [w, r] = net::deadline::Pipe(ex);
  // A stream's call ends with the stream: closing it while the call waits
  // for the response head does not leave the call behind.
  auto [ctx, cancel] = async::WithCancel(ctx_);
  CallRequest req;
  req.ctx = ctx;
  req.authority = cfg_.Host;
  req.path = path_;
  req.header = RequestHeaders(cfg_);
  req.body = r;
  // The call itself runs on the stream's task; each stream holds what it
  // needs of the transport, so a stream may outlive its pool.
  InitFn init = [rt = rt_, req = std::move(req)]() { return rt->RoundTrip(req); };
  count_->fetch_add(1);
  Conn::Options o;
  o.init = std::move(init);
  o.writer = std::make_shared<PipeWriter>(w);
  o.closer = [cancel = cancel] { cancel(); };
  o.onClose = [count = count_] { count->fetch_sub(1); };
  auto c = Conn::New(ex, std::move(o));
  c->StartInit();
  return net::ConnPtr(std::move(c));
}

std::optional<Error> Transport::Close() {
  std::call_once(close_once_, [this] {
    cancel_();
    rt_->Close();
  });
  return std::nullopt;
}

Client::Client(TransportMaker maker, int maxConnections, int minStreams, int maxStreams)
    : maxConnections_(maxConnections),
      minStreams_(minStreams),
      maxStreams_(maxStreams),
      maker_(std::move(maker)) {
  if (maxConnections_ == 0 && minStreams_ == 0 && maxStreams_ == 0) maxConnections_ = 1;
}

std::shared_ptr<Client> NewClient(TransportMaker maker, int maxConnections, int minStreams, int maxStreams) {
  return std::make_shared<Client>(std::move(maker), maxConnections, minStreams, maxStreams);
}

Result<net::ConnPtr> Client::Dial(const net::Executor& ex) {
  std::lock_guard lk(mu_);
  TransportPtr best;
  int64_t least = 0;
  for (const auto& t : transports_) {
    const int64_t n = t->Count();
    if (!best || n < least) {
      best = t;
      least = n;
    }
  }
  bool make = false;
  if (!best) {
    make = true;
  } else if (least == 0) {
    make = false;
  } else if (maxConnections_ > 0) {
    make = !(transports_.size() >= size_t(maxConnections_) || least < minStreams_);
  } else {
    make = !(maxStreams_ > 0 && least < maxStreams_);
  }
  if (make) {
    auto t = maker_();
    if (!t) return Fail(Error("gun: transport maker made no transport"));
    best = std::move(t);
    transports_.push_back(best);
  }
  // The stream is counted before the lock goes, so the next choice sees it.
  return best->Dial(ex);
}

Task<Result<net::ConnPtr>> Client::Dial() {
  const net::Executor ex = co_await boost::asio::this_coro::executor;
  co_return Dial(ex);
}

std::optional<Error> Client::Close() {
  std::vector<TransportPtr> ts;
  {
    std::lock_guard lk(mu_);
    ts.swap(transports_);
  }
  std::vector<Error> errs;
  for (auto& t : ts)
    if (auto e = t->Close()) errs.push_back(*e);
  return Join(std::move(errs));
}

size_t Client::Transports() const {
  std::lock_guard lk(mu_);
  return transports_.size();
}

}  // namespace zarvo::gun
