// A TLS connection of the engine's own stack over any net::Conn, client or
// server. Nothing is sent before the handshake starts, so a client's
// ClientHello can be built, inspected and edited first
// (BuildHandshakeState, HandshakeHello).
//
// Reads and writes may run at the same time once the handshake is done; a
// Read or Write before that runs the handshake, and a second caller waits
// for the first one's handshake.
//
// What camouflage protocols reach: the ClientHello before it leaves
// (HandshakeHello), the transcript, raw hellos and tickets (Handshaker),
// every raw record in both directions (Config::record_observer), decrypted
// data not yet read (ReadCached) and raw bytes not yet parsed
// (TakeRawInput).
#pragma once

#include <memory>

#include "engine/common/net/conn.h"
#include "lib/tls/tlsengine/config.h"
#include "lib/tls/tlsengine/handshake.h"
#include "lib/tls/tlsengine/server.h"

namespace zarvo::tlsengine {

class TlsConn final : public net::Conn, public std::enable_shared_from_this<TlsConn> {
 public:
  static std::shared_ptr<TlsConn> Client(net::ConnPtr upstream, Config cfg);
  // The server side: the handshake answers the peer's ClientHello.
  static std::shared_ptr<TlsConn> Server(net::ConnPtr upstream, ServerConfig cfg);
  ~TlsConn() override;

  bool IsServer() const;
  // Client connections: builds the ClientHello once; calling it again keeps
  // the edits made to HandshakeHello() in between.
  Result<void> BuildHandshakeState();
  hello::BuiltHello& HandshakeHello();
  // The handshake machine itself (transcript, raw hellos, tickets): the
  // client's on a client connection, the server's on a server connection.
  const ClientHandshake& Handshaker() const;
  const ServerHandshake& ServerHandshaker() const;

  net::Task<Result<void>> Handshake();
  ConnectionState GetConnectionState() const;
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, ConstBytes context, size_t length) const;
  // Sends a KeyUpdate (asking the peer to update too when request_peer).
  // Not at the same time as a Write.
  net::Task<Result<void>> UpdateKey(bool request_peer);

  net::Task<Result<size_t>> Read(net::Bytes buf) override;
  net::Task<Result<size_t>> Write(net::ConstBytes buf) override;
  net::Task<Result<void>> CloseWrite() override;
  void Close() override;
  netip::AddrPort LocalAddr() const override;
  netip::AddrPort RemoteAddr() const override;
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  net::Executor GetExecutor() const override;
  Conn* Upstream() const override;
  // Decrypted application data held back from an earlier read.
  net::ConstBytes ReadCached() override;
  // Bytes read from below but not yet taken apart as records, handed out
  // and forgotten (for protocols that leave TLS mid-stream and go on on the
  // raw connection). Valid until the next read.
  net::ConstBytes TakeRawInput();

 private:
  struct Impl;
  TlsConn() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarvo::tlsengine
