// Helpers of the AnyTLS tests: a carrier that records its writes and a
// scripted peer speaking raw frames.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/common/async/notifier.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/common/net/wrappers.h"
#include "engine/transport/anytls/session.h"

namespace zarvo::anytls::testutil {

using net::testutil::MakeTcpPair;

// Records the size of every write.
class RecordingConn final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    {
      std::lock_guard lk(mu);
      writes.push_back(b.size());
    }
    return ConnWrapper::Write(b);
  }
  std::vector<size_t> Take() {
    std::lock_guard lk(mu);
    return std::exchange(writes, {});
  }
  std::mutex mu;
  std::vector<size_t> writes;
};

struct RawFrame {
  uint8_t cmd = 0;
  uint32_t sid = 0;
  std::string data;
};

inline std::vector<uint8_t> Frame(uint8_t cmd, uint32_t sid, std::string_view data = {}, int length = -1) {
  std::vector<uint8_t> out;
  AppendHeader(out, cmd, sid, static_cast<uint16_t>(length < 0 ? data.size() : size_t(length)));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Reads one frame as a peer sees it: data only for the commands that carry
// it.
inline Task<Result<RawFrame>> ReadFrame(net::ConnPtr c) {
  uint8_t h[kHeaderSize];
  if (auto r = co_await net::ReadFull(c, h); !r) co_return Fail(r.error());
  RawFrame f;
  f.cmd = h[0];
  f.sid = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
  size_t len = size_t(h[5]) << 8 | h[6];
  bool carries = f.cmd != frameOpen && f.cmd != frameClose && f.cmd != framePing && f.cmd != framePong &&
                 f.cmd <= frameServerSettings;
  if (carries && len > 0) {
    f.data.resize(len);
    if (auto r = co_await net::ReadFull(c, net::Bytes(reinterpret_cast<uint8_t*>(f.data.data()), len)); !r)
      co_return Fail(r.error());
  }
  co_return f;
}

// Reads frames, skipping padding, until one of cmd arrives.
inline Task<Result<RawFrame>> ReadUntil(net::ConnPtr c, uint8_t cmd) {
  for (;;) {
    auto f = co_await ReadFrame(c);
    if (!f || f->cmd == cmd) co_return f;
  }
}

// A task started at once on ex whose result is awaited later.
template <class T>
class Started {
 public:
  Started(const net::Executor& ex, Task<T> t) : st_(std::make_shared<State>()) {
    async::Spawn(ex, Run(st_, std::move(t)));
  }
  Task<T> Get() {
    auto st = st_;
    for (;;) {
      uint64_t gen = st->done.Generation();
      {
        std::lock_guard lk(st->mu);
        if (st->out) co_return std::move(*st->out);
      }
      co_await st->done.Wait(gen);
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::optional<T> out;
    async::Notifier done;
  };
  static Task<void> Run(std::shared_ptr<State> st, Task<T> t) {
    T v = co_await std::move(t);
    {
      std::lock_guard lk(st->mu);
      st->out.emplace(std::move(v));
    }
    st->done.Notify();
  }
  std::shared_ptr<State> st_;
};

inline PaddingRefPtr Scheme(std::string_view text) {
  auto ref = std::make_shared<PaddingRef>();
  if (!UpdatePaddingScheme(text, *ref)) return nullptr;
  return ref;
}

}  // namespace zarvo::anytls::testutil
