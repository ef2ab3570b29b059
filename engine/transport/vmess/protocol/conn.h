// The VMess connection over the stream beneath: what is written goes out
// as body chunks (after the request or response header still to be sent),
// what is read is the peer's body (after its response header, on a client).
// Both ends use it; package-internal.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/transport/vmess/protocol/body.h"

namespace zarvo::vmessproto {

using async::Task;

// How a client reads the server's response header before the body.
enum class ResponseForm { kNone, kAEAD, kLegacy };

struct ConnSetup {
  BodyParams write, read;
  // Sent in front of the first body bytes (a request or response header).
  std::vector<uint8_t> prefix;
  // Each write is one chunk and each read returns one chunk's payload; a
  // write larger than one chunk carries fails and sends nothing.
  bool packet = false;
  bool client = false;
  ResponseForm response = ResponseForm::kNone;
  uint8_t response_auth = 0;
  // Legacy server: the cipher stream the response header was encrypted
  // with, continued over a legacy-security body.
  std::unique_ptr<AesCfb> write_stream;
  // Bytes already read past the header (a server's first flight).
  std::vector<uint8_t> input;
};

class BodyConn final : public net::Conn {
 public:
  BodyConn(net::ConnPtr c, ConnSetup s);

  Task<Result<size_t>> Read(net::Bytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  // Sends the end chunk (and a header still pending), then half-closes.
  Task<Result<void>> CloseWrite() override;
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddrString() const override { return conn_->LocalAddrString(); }
  std::string RemoteAddrString() const override { return conn_->RemoteAddrString(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::Conn* Upstream() const override { return conn_.get(); }
  bool NeedHandshake() const override { return !prefix_sent_ || net::NeedHandshake(conn_.get()); }

 private:
  // Makes the read buffer hold at least n unread bytes (keeping what an
  // interrupted call had read; reading ahead as far as the buffer goes);
  // at_boundary: an end before the first byte is EOF.
  Task<Result<void>> Fill(size_t n, bool at_boundary);
  // Takes n unread bytes (Fill made them ready).
  net::Bytes Take(size_t n);
  Task<Result<void>> ReadResponse();

  net::ConnPtr conn_;
  ConnSetup s_;
  BodyWriter writer_;
  std::optional<BodyReader> reader_;
  bool prefix_sent_ = false;
  bool ended_ = false;
  // Write side: one buffer kept across writes, never zero-filled.
  std::unique_ptr<uint8_t[]> wbuf_;
  size_t wcap_ = 0;
  // Read side: bytes read from below, unread ones in [in_start_, in_end_).
  bool response_read_;
  std::unique_ptr<AesCfb> read_stream_;
  std::unique_ptr<uint8_t[]> in_;
  size_t in_cap_ = 0, in_start_ = 0, in_end_ = 0;
  net::ConstBytes pending_;
  bool read_eof_ = false;
  std::optional<Error> read_failed_;
};

}  // namespace zarvo::vmessproto
