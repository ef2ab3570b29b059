// Waiting for a read without the reader's buffer.
#pragma once

#include "engine/common/net/conn.h"

namespace zarvo::net {

// A layer that can wait for its next bytes without the caller's buffer:
// WaitReadReady returns once a Read would not wait on the connection below
// (it holds bytes, or it has read the next chunk's header into the small
// buffers it keeps anyway), or fails with what that Read would fail with.
// A copy loop asks first and takes its block after, so an idle direction
// holds none. A layer that cannot tell does not implement it and is read at
// once; the copy loop finds it with dynamic_cast, as it finds a TcpConn.
class ReadReady {
 public:
  virtual Task<Result<void>> WaitReadReady() = 0;

 protected:
  ~ReadReady() = default;
};

}  // namespace zarvo::net
