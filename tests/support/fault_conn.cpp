#include "tests/support/fault_conn.h"

#include <algorithm>

#include "engine/common/async/timeout.h"

namespace zarvo::testing {

FaultConn::FaultConn(net::ConnPtr conn)
    : ConnWrapper(std::move(conn)), closed_(async::WithCancel(async::Context::Background())) {}

FaultConn::~FaultConn() { closed_.second(); }

void FaultConn::FailRead(size_t n, Error err) { read_fault_ = Fault{n, std::move(err), 0}; }
void FaultConn::FailWrite(size_t n, Error err, size_t passed) { write_fault_ = Fault{n, std::move(err), passed}; }
void FaultConn::LimitReads(size_t n) { read_limit_ = n; }
void FaultConn::LimitWrites(size_t n) { write_limit_ = n; }
void FaultConn::DelayEof(std::chrono::milliseconds d) { eof_delay_ = d; }

void FaultConn::Close() {
  closed_.second();
  ConnWrapper::Close();
}

net::Task<Result<size_t>> FaultConn::Read(net::Bytes buf) {
  net::detail::CheckExecutor(*this);
  const size_t nth = ++reads_;
  if (read_fault_ && read_fault_->at == nth) co_return Fail(read_fault_->err);
  if (read_limit_ && buf.size() > read_limit_) buf = buf.first(read_limit_);
  auto n = co_await conn_->Read(buf);
  if (!n && eof_delay_.count() > 0 && Is(n.error(), errs::EOF_())) {
    holding_eof_ = true;
    auto slept = co_await async::Sleep(closed_.first, eof_delay_);
    holding_eof_ = false;
    if (!slept) co_return Fail(errs::Closed());
  }
  co_return n;
}

net::Task<Result<size_t>> FaultConn::Write(net::ConstBytes buf) {
  net::detail::CheckExecutor(*this);
  const size_t nth = ++writes_;
  size_t end = buf.size();
  const bool fails = write_fault_ && write_fault_->at == nth;
  if (fails) end = std::min(end, write_fault_->passed);
  for (size_t at = 0; at < end;) {
    const size_t piece = write_limit_ ? std::min(write_limit_, end - at) : end - at;
    const auto chunk = buf.subspan(at, piece);
    auto w = co_await conn_->Write(chunk);
    if (!w) co_return w;
    at += piece;
  }
  if (fails) co_return Fail(write_fault_->err);
  co_return buf.size();
}

}  // namespace zarvo::testing
