#include "engine/common/callback/callback.h"

namespace zarvo::callback {

Task<Result<size_t>> FirstWriteCallBackConn::Write(net::ConstBytes buf) {
  auto r = co_await conn_->Write(buf);
  if (!written_) {
    written_ = true;
    std::optional<Error> e;
    if (!r) e = r.error();
    if (cb_) cb_(e);
  }
  co_return r;
}

void CloseCallbackConn::Close() {
  // call_once makes a concurrent Close wait until the hook has run.
  std::call_once(once_, [this] {
    if (hook_) hook_();
  });
  conn_->Close();
}

void CloseCallbackPacketConn::Close() {
  std::call_once(once_, [this] {
    if (hook_) hook_();
  });
  c_->Close();
}

}  // namespace zarvo::callback
