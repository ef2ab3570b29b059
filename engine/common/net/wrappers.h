// Small stream wrappers protocol code needs: peek and push back
// (BufferedConn), hand on bytes read earlier (CachedConn), write a request
// before its response arrived (EarlyConn), keep an owner alive (RefConn), and
// a packet connection used as a stream to one peer (BindPacketConn).
//
// All follow the wrapper contract of Conn: Upstream() is the wrapped
// connection, and ReaderReplaceable()/WriterReplaceable() say when the
// wrapper has become transparent so the relay may bypass it. What a wrapper
// does not change goes to the connection it wraps, errors unchanged.
//
// Three bases, from opaque to transparent:
//   ConnWrapper         forwards everything but is never bypassed: the base
//                       of layers that transform bytes (framings, ciphers).
//   WriteThroughWrapper writes pass through unchanged and may be bypassed;
//                       reads are the subclass's (layers that hold bytes).
//   TransparentWrapper  both directions pass through unchanged, for good
//                       (reference keeping, close hooks); its byte
//                       operations are final, so a subclass cannot change
//                       bytes that a copy loop sends past it. A layer that
//                       must see them (traffic counting) stays transparent
//                       by answering WatchesRelay and counting in
//                       OnRelayed: the copy loop tells it every chunk, and
//                       its own reads and writes tell it the same.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/common/net/conn.h"

namespace zarvo::net {

// Forwards every operation to the wrapped connection, and is opaque: a copy
// loop never goes past it, whatever it overrides. ReadBuffer and WriteBuffer
// keep Conn's defaults (through this wrapper's Read and Write), and it
// offers no headroom, so a subclass that overrides only Read and Write sees
// every byte.
class ConnWrapper : public Conn {
 public:
  explicit ConnWrapper(ConnPtr conn) : conn_(std::move(conn)) {}

  Task<Result<size_t>> Read(Bytes buf) override {
    detail::CheckExecutor(*this);
    return conn_->Read(buf);
  }
  Task<Result<size_t>> Write(ConstBytes buf) override {
    detail::CheckExecutor(*this);
    return conn_->Write(buf);
  }
  Task<Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return conn_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  Conn* Upstream() const override { return conn_.get(); }

  const ConnPtr& conn() const { return conn_; }

 protected:
  ConnPtr conn_;
};

// Writes go to the wrapped connection unchanged (buffers and headroom
// included) and a copy loop may write past it; reads are up to the
// subclass, which answers ReaderReplaceable itself.
class WriteThroughWrapper : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;

  Task<Result<size_t>> Write(ConstBytes buf) final {
    if (WatchesRelay()) return WatchedWrite(buf);
    return ConnWrapper::Write(buf);
  }
  Task<Result<void>> WriteBuffer(buf::Buffer b) final;
  bool WriterReplaceable() const final { return true; }
  size_t FrontHeadroom() const final { return conn_->FrontHeadroom(); }
  size_t RearHeadroom() const final { return conn_->RearHeadroom(); }
  size_t PayloadLimit() const final { return conn_->PayloadLimit(); }

 private:
  Task<Result<size_t>> WatchedWrite(ConstBytes buf);
};

// Both directions go to the wrapped connection unchanged.
class TransparentWrapper : public WriteThroughWrapper {
 public:
  using WriteThroughWrapper::WriteThroughWrapper;

  Task<Result<size_t>> Read(Bytes buf) final {
    if (WatchesRelay()) return WatchedRead(buf);
    return ConnWrapper::Read(buf);
  }
  Task<Result<size_t>> ReadBuffer(buf::Buffer* b) final;
  bool ReaderReplaceable() const final { return true; }
  ConstBytes ReadCached() final { return {}; }

 private:
  Task<Result<size_t>> WatchedRead(Bytes buf);
  Task<Result<size_t>> WatchedReadBuffer(buf::Buffer* b);
};

// "bufio: buffer full", "bufio: invalid use of UnreadByte", "bufio: negative count"
const Error& ErrBufferFull();
const Error& ErrInvalidUnreadByte();

class BufferedConn final : public WriteThroughWrapper {
 public:
  static constexpr size_t kDefaultSize = 4096;

  // c itself when it already is a BufferedConn.
  static std::shared_ptr<BufferedConn> New(ConnPtr c);
  // A BufferedConn that first returns unread (bytes a parser already took
  // from c), marked as peeked; c itself when there is nothing unread.
  static ConnPtr WithUnread(ConnPtr c, std::vector<uint8_t> unread);
  // c without the read buffers in front of it that hold nothing more, for a
  // connection handed on for good: each dropped layer gives its buffer back
  // (whoever still holds one reads straight through it), so a long-lived
  // flow keeps no peek buffer of the handshake.
  static ConnPtr Unwrap(ConnPtr c);

  explicit BufferedConn(ConnPtr c, size_t size = kDefaultSize);

  Task<Result<size_t>> Read(Bytes p) override;
  // Unread bytes first (one copy from the read buffer, no call below);
  // straight from the connection when none are held.
  Task<Result<size_t>> ReadBuffer(buf::Buffer* b) override;
  Task<Result<uint8_t>> ReadByte();
  Result<void> UnreadByte();
  // The next n bytes without consuming them, waiting until they are
  // buffered; valid until the next read. More than the buffer holds fails
  // with ErrBufferFull() (Grow first).
  Task<Result<ConstBytes>> Peek(size_t n);
  // Skips n bytes (reading them when not yet buffered).
  Task<Result<size_t>> Discard(size_t n);
  size_t Buffered() const { return detached_ ? 0 : w_ - r_; }
  size_t BufferSize() const { return buf_.size(); }
  bool Peeked() const { return peeked_; }
  void SetPeeked() { peeked_ = true; }
  void ResetPeeked() { peeked_ = false; }
  // Makes the buffer hold at least n bytes, keeping the unread ones.
  void Grow(size_t n);
  // Puts data in front of the unread bytes.
  void PrependData(ConstBytes data);

  ConstBytes ReadCached() override;
  bool ReaderReplaceable() const override { return detached_ || r_ == w_; }

  // For tests of the growth rule.
  size_t read_pos() const { return r_; }
  size_t write_pos() const { return w_; }

 private:
  Task<Result<void>> Fill();
  void Resize(size_t size);

  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
  int last_byte_ = -1;
  bool detached_ = false;
  bool peeked_ = false;
};

class CachedConn final : public WriteThroughWrapper {
 public:
  CachedConn(ConnPtr c, std::vector<uint8_t> data) : WriteThroughWrapper(std::move(c)), data_(std::move(data)) {}
  Task<Result<size_t>> Read(Bytes p) override;
  // The held bytes first, as Read does.
  Task<Result<size_t>> ReadBuffer(buf::Buffer* b) override;
  ConstBytes ReadCached() override;
  bool ReaderReplaceable() const override { return pos_ >= data_.size(); }

 private:
  void Consume(size_t n);

  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  std::vector<uint8_t> handed_;  // keeps what ReadCached gave out alive
};

inline std::shared_ptr<CachedConn> NewCachedConn(ConnPtr c, std::vector<uint8_t> data) {
  return std::make_shared<CachedConn>(std::move(c), std::move(data));
}

// A connection handed out before its handshake response was read: the
// response is read and checked on the first read; writes go out at once.
class EarlyConn final : public WriteThroughWrapper {
 public:
  using ResponseFunc = std::function<Task<Result<void>>()>;
  EarlyConn(ConnPtr c, ResponseFunc f);

  // Runs the response check once (concurrent callers wait for that run) and
  // returns its result, every time the same.
  Task<Result<void>> Response();
  Task<Result<size_t>> Read(Bytes p) override;
  Task<Result<size_t>> ReadBuffer(buf::Buffer* b) override;

  bool Success() const;
  bool ReaderReplaceable() const override { return Success(); }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }

 private:
  struct State;
  std::shared_ptr<State> st_;
};

inline std::shared_ptr<EarlyConn> NewEarlyConn(ConnPtr c, EarlyConn::ResponseFunc f) {
  return std::make_shared<EarlyConn>(std::move(c), std::move(f));
}

// Keeps ref (the client that made the connection) alive for as long as
// this connection exists, also after Close.
class RefConn final : public TransparentWrapper {
 public:
  RefConn(ConnPtr c, std::shared_ptr<const void> ref) : TransparentWrapper(std::move(c)), ref_(std::move(ref)) {}

 private:
  std::shared_ptr<const void> ref_;
};

inline std::shared_ptr<RefConn> NewRefConn(ConnPtr c, std::shared_ptr<const void> ref) {
  return std::make_shared<RefConn>(std::move(c), std::move(ref));
}

// A packet connection as a stream bound to one peer: a read is one datagram
// from anyone, a write goes to the peer.
class BindPacketConn final : public Conn {
 public:
  BindPacketConn(PacketConnPtr pc, netip::AddrPort peer) : pc_(std::move(pc)), peer_(peer) {}
  Task<Result<size_t>> Read(Bytes p) override;
  Task<Result<size_t>> Write(ConstBytes p) override { return pc_->WriteTo(p, peer_); }
  void Close() override { pc_->Close(); }
  netip::AddrPort LocalAddr() const override;
  netip::AddrPort RemoteAddr() const override { return peer_; }
  Result<void> SetReadDeadline(Deadline d) override { return pc_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return pc_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return pc_->GetExecutor(); }
  const PacketConnPtr& packet_conn() const { return pc_; }

 private:
  PacketConnPtr pc_;
  netip::AddrPort peer_;
};

inline std::shared_ptr<BindPacketConn> NewBindPacketConn(PacketConnPtr pc, netip::AddrPort peer) {
  return std::make_shared<BindPacketConn>(std::move(pc), peer);
}

// Walks down the wrapper chain for the first T that passes test (when one
// is given); a T failing the test is passed over.
template <class T>
T* FindUpstream(Conn* c, const std::function<bool(T*)>& test = {}) {
  for (; c; c = c->Upstream()) {
    if (auto* t = dynamic_cast<T*>(c); t && (!test || test(t))) return t;
  }
  return nullptr;
}

}  // namespace zarvo::net
