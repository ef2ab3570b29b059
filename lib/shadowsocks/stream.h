// The Shadowsocks stream layer: a Conn over the connection to the peer that
// seals what is written and opens what is read. The client form sends its
// request (the destination) with the first write; the server form is made
// by a service once it has read and checked the request.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/common/net/read_ready.h"
#include "lib/shadowsocks/cipher.h"

namespace zarvo::shadowsocks {

// A read into a buffer that holds the next chunk whole opens it there; a
// smaller one is served from a copy kept until used up. Between chunks the
// layer holds only the next header's few bytes (WaitReadReady reads it).
class StreamConn final : public net::Conn, public net::ReadReady {
 public:
  // A client. keys: the master key (AEAD methods), or the 2022 keys, the
  // user's last (the ones before it go into identity headers).
  static std::shared_ptr<StreamConn> Client(net::ConnPtr c, const Suite& s,
                                            std::vector<std::vector<uint8_t>> keys, Clock now,
                                            const netip::Destination& dst);
  // A server whose request has been read: reader opens the rest of the
  // client's stream, payload holds what the request carried, key is the
  // (user) key replies are sealed with, request_salt the client's salt.
  static std::shared_ptr<StreamConn> Server(net::ConnPtr c, const Suite& s, std::vector<uint8_t> key,
                                            Clock now, Sealer reader, std::vector<uint8_t> payload,
                                            std::vector<uint8_t> request_salt);

  Task<Result<size_t>> Read(net::Bytes buf) override;
  // Reads up to the next chunk's payload (salt, response header, length).
  Task<Result<void>> WaitReadReady() override;
  // An empty first write of a client sends the request alone.
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Task<Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddrString() const override { return conn_->LocalAddrString(); }
  std::string RemoteAddrString() const override { return conn_->RemoteAddrString(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::Conn* Upstream() const override { return conn_.get(); }
  bool NeedHandshake() const override { return (client_ && !wrote_) || net::NeedHandshake(conn_.get()); }

  StreamConn(net::ConnPtr c, const Suite& s, Clock now, bool client);

 private:
  void AppendChunks(std::vector<uint8_t>& out, net::ConstBytes data);
  Result<void> StartClientWrite(std::vector<uint8_t>& out, net::ConstBytes data);
  Result<void> StartServerWrite(std::vector<uint8_t>& out, net::ConstBytes data);
  // What the read side waits for next: the server's salt and (2022) its
  // response header on a client, then lengths and payloads in turn.
  enum class In { kSalt, kResponse, kLength, kPayload };
  void Expect(In what, size_t n);
  // What is expected next, read so far into in_.
  net::Bytes Input() { return std::span(in_).first(in_need_); }
  Task<Result<void>> FillInput();
  // Reads and opens what comes next up to a whole chunk (into rbuf_), or
  // with header_only up to the point where the payload is next.
  Task<Result<void>> ReadChunk(bool header_only);
  // Reads the payload next into buf (which holds it and its tag) and opens
  // it there; its size.
  Task<Result<size_t>> ReadPayloadInto(net::Bytes buf);

  net::ConnPtr conn_;
  const Suite* suite_;
  Clock now_;
  bool client_;
  std::vector<std::vector<uint8_t>> keys_;
  // Write side.
  Sealer w_;
  bool wrote_ = false;
  std::vector<uint8_t> request_;  // client: the destination, sent first
  std::optional<Error> bad_destination_;
  std::vector<uint8_t> request_salt_;  // client: its own; server: the client's
  // Read side. The part read so far of what comes next is kept here, so a
  // read that fails on the way (a deadline) loses nothing and the next one
  // goes on where it stopped; a stream that does not open stays failed.
  Sealer r_;
  In in_what_;
  std::vector<uint8_t> in_;  // grown to in_need_ only when read into
  size_t in_need_ = 0, in_got_ = 0;
  std::optional<Error> read_failed_;
  std::vector<uint8_t> rbuf_;  // the opened chunk being handed out
  size_t roff_ = 0;
};

}  // namespace zarvo::shadowsocks
