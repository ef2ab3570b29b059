// The data phase of a Restls connection, one class for both sides: Restls
// records on the raw connection, lengths shaped by the script, the Response
// scheduling, and the per-direction counters (which on the server also count
// the real site's records it relays).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/common/async/mutex.h"
#include "engine/common/async/notifier.h"
#include "engine/common/net/conn.h"
#include "lib/tls/restls/wire.h"

namespace zarvo::tlsengine {
class TlsConn;
}

namespace zarvo::tlsengine::restls {

using async::Task;

struct StreamSettings {
  bool server = false;
  bool tls13 = true;
  net::ConnPtr raw;
  RecordKeys send, recv;
  // The client Finished bound into the first client record (TLS 1.3):
  // the client sends it, the server checks it.
  std::vector<uint8_t> finished;
  std::shared_ptr<const Script> script;
  int min_record_len = 15;
  RandomSource rand;
  // Bytes read from raw already, in order.
  std::vector<uint8_t> input;
  // Client: the TLS connection whose close_notify ends our half.
  std::shared_ptr<TlsConn> tls;
  // Server: the real site's connection, half-closed once the counters pass
  // 5 and closed with this one.
  net::ConnPtr site;
  // Records written to the peer before this stream took over (the server
  // counts the site records it relayed after the client's Finished).
  uint64_t sent = 0;
  // Serialises writes to raw; shared with whoever wrote to it before.
  std::shared_ptr<async::Mutex> write_lock;
};

class Stream final : public net::Conn, public std::enable_shared_from_this<Stream> {
 public:
  explicit Stream(StreamSettings s);
  ~Stream() override;

  Task<Result<size_t>> Read(net::Bytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Task<Result<void>> CloseWrite() override;
  void Close() override;
  netip::AddrPort LocalAddr() const override { return s_.raw->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return s_.raw->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return s_.raw->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return s_.raw->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return s_.raw->GetExecutor(); }
  Conn* Upstream() const override { return s_.raw.get(); }

  // Server: a real-site record relayed to the client (counted; in GCM
  // imitation its explicit nonce is rewritten).
  Task<Result<void>> Relay(std::vector<uint8_t> record);
  // Server: a short real-site record kept for the close.
  void Hold(std::vector<uint8_t> record) { held_.push_back(std::move(record)); }
  uint64_t Sent() const { return sent_; }
  uint64_t Received() const { return recvd_; }

 private:
  Task<Result<void>> Pump();
  Task<Result<std::vector<uint8_t>>> ReadRecord();
  Task<Result<void>> Handle(std::vector<uint8_t> rec);
  // One record of data (possibly none) under the write lock; how much data
  // it took.
  Task<Result<size_t>> SendOne(net::ConstBytes data);
  Task<Result<void>> SendOwed();
  Task<Result<void>> WriteRaw(std::vector<uint8_t> bytes);
  void CheckSiteHalfClose();

  StreamSettings s_;
  uint64_t sent_ = 0, recvd_ = 0;
  bool awaiting_ = false;
  uint32_t owed_ = 0;
  bool first_sent_ = false;
  bool writing_ = false;
  bool pumping_ = false;
  bool write_closed_ = false;
  bool site_half_closed_ = false;
  unsigned skipped_ = 0;
  std::vector<uint8_t> in_;
  size_t in_pos_ = 0;
  std::vector<uint8_t> plain_;
  size_t plain_pos_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
  async::Notifier changed_;
  std::shared_ptr<async::Mutex> wmu_;
  std::vector<std::vector<uint8_t>> held_;
};

}  // namespace zarvo::tlsengine::restls
