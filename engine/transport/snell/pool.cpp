#include "engine/transport/snell/snell.h"

namespace zarvo::snell {

// ---- Pool ----

PoolPtr Pool::New(Factory factory, Clock now) {
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  return PoolPtr(new Pool(std::move(factory), std::move(now)));
}

size_t Pool::Idle() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

void Pool::Put(SnellPtr s) {
  {
    std::lock_guard lk(mu_);
    if (idle_.size() < kPoolMaxIdle) {
      idle_.push_back({std::move(s), now_()});
      return;
    }
  }
  s->Close();
}

Task<Result<std::shared_ptr<PoolConn>>> Pool::GetContext(async::Context ctx) {
  SnellPtr got;
  std::vector<SnellPtr> stale;
  {
    std::lock_guard lk(mu_);
    const auto now = now_();
    while (!idle_.empty()) {
      Entry e = std::move(idle_.front());
      idle_.pop_front();
      if (now - e.at > kPoolMaxAge) {
        stale.push_back(std::move(e.s));
        continue;
      }
      got = std::move(e.s);
      break;
    }
  }
  for (auto& s : stale) s->Close();
  if (!got) {
    auto made = co_await factory_(std::move(ctx));
    if (!made) co_return Fail(made.error());
    got = std::move(*made);
  }
  co_return std::make_shared<PoolConn>(std::move(got), shared_from_this());
}

Task<Result<std::shared_ptr<PoolConn>>> Pool::Get() { return GetContext(async::Context::Background()); }

// ---- PoolConn ----

Task<Result<size_t>> PoolConn::Read(Bytes p) {
  auto n = co_await s_->Read(p);
  if (!n && Is(n.error(), shadowaead::ErrZeroChunk())) {
    // The server has finished this request.
    peerClosed_.store(true);
    co_return Fail(errs::EOF_());
  }
  co_return n;
}

Task<Result<size_t>> PoolConn::Write(ConstBytes p) {
  // Straight to the framing: an empty write must not end the request.
  if (p.empty()) co_return size_t{0};
  co_return co_await s_->conn()->Write(p);
}

Task<Result<void>> PoolConn::CloseWrite() {
  auto hold = co_await closeMu_.Hold();
  if (closeWriteDone_) {
    if (closeWriteErr_) co_return Fail(*closeWriteErr_);
    co_return Result<void>{};
  }
  closeWriteDone_ = true;
  if (state_.exchange(2) == 1) {
    closeWriteReusable_ = true;
    // The zero-length chunk, frame or record: this request is over.
    auto w = co_await s_->conn()->Write(ConstBytes{});
    if (!w) closeWriteErr_ = w.error();
  } else {
    s_->Close();
  }
  if (closeWriteErr_) co_return Fail(*closeWriteErr_);
  co_return Result<void>{};
}

Task<Result<void>> PoolConn::CloseAsync() {
  auto cw = co_await CloseWrite();
  auto hold = co_await closeMu_.Hold();
  if (closeDone_) {
    if (closeErr_) co_return Fail(*closeErr_);
    co_return Result<void>{};
  }
  closeDone_ = true;
  if (!cw) {
    closeErr_ = cw.error();
    s_->Close();
  } else if (closeWriteReusable_) {
    if (peerClosed_.load()) {
      (void)s_->SetReadDeadline(std::nullopt);
      s_->set_reply(false);
      pool_->Put(s_);
    } else {
      s_->Close();
    }
  }
  if (closeErr_) co_return Fail(*closeErr_);
  co_return Result<void>{};
}

namespace {
Task<void> RunClose(std::shared_ptr<PoolConn> c) { (void)co_await c->CloseAsync(); }
}  // namespace

void PoolConn::Close() {
  // The end-of-request write may have to go out first: done on the
  // connection's executor, holding this connection alive until then.
  if (state_.load() == 0) s_->Close();  // never reusable: no need to wait
  auto self = shared_from_this();
  async::Spawn(GetExecutor(), RunClose(std::move(self)));
}

}  // namespace zarvo::snell
