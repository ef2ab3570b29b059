#include "engine/common/net/conn.h"

namespace zarvo::net {

Task<Result<void>> Conn::CloseWrite() { co_return Fail(Error("close write is not supported")); }

Result<void> Conn::SetDeadline(Deadline d) {
  if (auto r = SetReadDeadline(d); !r) return r;
  return SetWriteDeadline(d);
}

Result<void> PacketConn::SetDeadline(Deadline d) {
  if (auto r = SetReadDeadline(d); !r) return r;
  return SetWriteDeadline(d);
}

Task<Result<void>> ReadFull(Conn& c, Bytes buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await c.Read(buf.subspan(got));
    if (!r) {
      if (got > 0 && Is(r.error(), errs::EOF_())) co_return Fail(errs::UnexpectedEOF());
      co_return Fail(r.error());
    }
    got += *r;
  }
  co_return Result<void>{};
}

}  // namespace zarvo::net
