// TLS over any engine connection, on OpenSSL with memory BIOs: records are
// pumped through the wrapped Conn's Read/Write in coroutines, so TLS can ride
// inside a proxied stream, and the bytes OpenSSL holds (plaintext decrypted
// but not yet read, records received but not yet decrypted) can be taken out
// by layers that switch to the raw stream later.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/read_ready.h"
#include "lib/tls/ssl/config.h"

struct ssl_st;

namespace zarvo::ssl {

using async::Task;

// A client session cache for resumption (TLS 1.3 tickets, TLS 1.2 tickets
// and session IDs), shared by the clients whose Config holds it; keyed by
// server name (or address), the least recently used dropped first.
std::shared_ptr<SessionCache> NewLRUClientSessionCache(size_t capacity = 64);

// The roots of the operating system, loaded once (empty when the system
// has none).
CertPoolPtr SystemCertPool();

class TlsConn;

namespace detail {
// The OpenSSL context (SSL_CTX) a connection runs on; for tests, which check
// that connections made from one settings record share it.
const void* ContextOf(const TlsConn& c);
}  // namespace detail

class TlsConn final : public net::Conn, public net::ReadReady, public std::enable_shared_from_this<TlsConn> {
 public:
  ~TlsConn() override;

  // Runs the handshake once; later calls return its outcome. Read and Write
  // run it themselves when it has not run yet.
  Task<Result<void>> Handshake();
  Task<Result<void>> HandshakeContext(async::Context ctx);

  // Meaningful after the handshake.
  ConnectionState State() const;

  Task<Result<size_t>> Read(net::Bytes buf) override;
  // Receives records into the connection's own buffer until bytes are at
  // hand, so a reader waits without its buffer.
  Task<Result<void>> WaitReadReady() override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  // Sends close_notify; reading stays possible.
  Task<Result<void>> CloseWrite() override;
  // Sends close_notify (best effort, without waiting) and closes the
  // wrapped connection.
  void Close() override;

  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::Conn* Upstream() const override { return conn_.get(); }
  const net::ConnPtr& NetConn() const { return conn_; }

  // Plaintext that has been decrypted but not read yet; taken out and
  // forgotten.
  std::vector<uint8_t> TakeBufferedPlaintext();
  // Bytes received from the wrapped connection that OpenSSL has not
  // processed yet (whole records waiting behind the current one); taken
  // out and forgotten. Exact at record boundaries.
  std::vector<uint8_t> TakeBufferedRaw();
  size_t BufferedPlaintextSize() const;
  size_t BufferedRawSize() const;
  // A read returns the plaintext of every whole record already received
  // that fits (a peer sealing small records costs one read and one write
  // further on per buffer, not per record); one record per read when set,
  // for a reader that takes the stream over at a record boundary (Vision).
  void SetReadOneRecord(bool on);

  bool IsClient() const { return client_; }
  const Config& GetConfig() const { return *cfg_; }

  struct Impl;  // OpenSSL callbacks reach the connection through this

 private:
  friend const void* detail::ContextOf(const TlsConn& c);
  friend Result<std::shared_ptr<TlsConn>> Client(net::ConnPtr conn, ConfigPtr cfg);
  friend Result<std::shared_ptr<TlsConn>> Server(net::ConnPtr conn, ConfigPtr cfg);
  TlsConn(net::ConnPtr conn, ConfigPtr cfg, bool client);
  static Result<std::shared_ptr<TlsConn>> Make(net::ConnPtr conn, ConfigPtr cfg, bool client);

  Task<Result<void>> DoHandshake();
  Task<Result<void>> Flush();
  Task<Result<void>> Fill();
  // Waits for a change of the connection's state; false when the waiting
  // operation was cancelled.
  Task<bool> WaitTurn();

  net::ConnPtr conn_;
  ConfigPtr cfg_;
  bool client_;
  std::unique_ptr<Impl> impl_;
};

using TlsConnPtr = std::shared_ptr<TlsConn>;

// A client over conn. Nothing is sent before the handshake. Fails when the
// settings cannot be applied (no server name and verification on, unknown
// versions, ...).
Result<TlsConnPtr> Client(net::ConnPtr conn, ConfigPtr cfg);
// A server over conn; needs Certificates or GetCertificate.
Result<TlsConnPtr> Server(net::ConnPtr conn, ConfigPtr cfg);

}  // namespace zarvo::ssl
