// The padded framing of a multiplex carrier: the first 16 writes in each
// direction go out as a 2-byte data length, a 2-byte padding length (256
// to 767), the data and that much padding; later bytes pass unchanged. The
// reader undoes the same for the first 16 frames it meets.
#pragma once

#include "engine/common/net/wrappers.h"
#include "engine/transport/singmux/protocol.h"

namespace zarvo::singmux {

inline constexpr int kFirstPaddings = 16;

class PaddingConn final : public net::ConnWrapper {
 public:
  PaddingConn(net::ConnPtr conn, RandomInt rnd) : ConnWrapper(std::move(conn)), rnd_(std::move(rnd)) {}

  Task<Result<size_t>> Read(net::Bytes p) override;
  Task<Result<size_t>> Write(net::ConstBytes p) override;

 private:
  Task<Result<size_t>> WriteOne(net::ConstBytes p);

  RandomInt rnd_;
  int read_padding_ = 0;
  int write_padding_ = 0;
  size_t read_remaining_ = 0;
  size_t padding_remaining_ = 0;
};

}  // namespace zarvo::singmux
