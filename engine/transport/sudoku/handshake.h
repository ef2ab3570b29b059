// Turning a raw stream into a Sudoku record-layer connection: the client
// writes the optional legacy mask header, stacks the grid encoding and the
// record layer and runs the hellos; the server bounds the handshake in time,
// strips a mask header, finds the client's table by probing, checks the
// hello (clock, replay, table hint) and answers. Whatever the server took
// from the peer before a failure travels in a SuspiciousError, so a
// fallback can be served the very same bytes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "engine/common/net/wrappers.h"
#include "engine/transport/sudoku/config.h"
#include "engine/transport/sudoku/crypto/record.h"
#include "engine/transport/sudoku/kip.h"
#include "engine/transport/sudoku/obfs/sudoku/conn.h"
#include "engine/transport/sudoku/obfs/sudoku/packed.h"

namespace zarvo::sudoku {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The raw connection of a failed handshake, with every byte taken from it
// so far; reads go on after those bytes.
class SuspiciousConn final : public net::ConnWrapper {
 public:
  SuspiciousConn(net::ConnPtr raw, std::function<std::vector<uint8_t>()> recorded)
      : ConnWrapper(std::move(raw)), recorded_(std::move(recorded)) {}
  std::vector<uint8_t> GetBufferedAndRecorded() const { return recorded_(); }

 private:
  std::function<std::vector<uint8_t>()> recorded_;
};

// The payload of a suspicious handshake error (its text is the cause's).
struct SuspiciousError {
  std::shared_ptr<SuspiciousConn> Conn;
};
const SuspiciousError* AsSuspicious(const Error& e);

// Reads from `reader`, writes through `writer`; the rest is the raw
// connection's. The close actions run before the raw connection closes.
class DirectionalConn final : public net::Conn {
 public:
  DirectionalConn(net::ConnPtr raw, net::ConnPtr reader, sudokuobfs::StreamWriterPtr writer,
                  std::vector<sudokuobfs::Closer> closers);
  Task<Result<size_t>> Read(net::Bytes p) override { return reader_->Read(p); }
  Task<Result<size_t>> Write(net::ConstBytes p) override { return writer_->Write(p); }
  // Runs the close actions (a packed writer's flush), then half-closes.
  Task<Result<void>> CloseWrite() override;
  // Every write ends on a whole group, so the flush a close would run adds
  // only a pad byte: Close does not wait for it.
  void Close() override { raw_->Close(); }
  netip::AddrPort LocalAddr() const override { return raw_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return raw_->RemoteAddr(); }
  std::string LocalAddrString() const override { return raw_->LocalAddrString(); }
  std::string RemoteAddrString() const override { return raw_->RemoteAddrString(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return raw_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return raw_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return raw_->GetExecutor(); }
  net::Conn* Upstream() const override { return raw_.get(); }

  // Swaps the writer before anything was written.
  void SetWriter(sudokuobfs::StreamWriterPtr w, std::vector<sudokuobfs::Closer> closers);

 private:
  net::ConnPtr raw_, reader_;
  sudokuobfs::StreamWriterPtr writer_;
  std::vector<sudokuobfs::Closer> closers_;
};

// Client side. now: the clock for the hello's time stamp (system clock when
// empty).
Task<Result<std::shared_ptr<sudokucrypto::RecordConn>>> ClientHandshake(net::ConnPtr raw, ProtocolConfig cfg,
                                                                        WallClock now = {});

struct ServerHandshakeResult {
  net::ConnPtr Conn;
  HandshakeMeta Meta;
};

// Server side. guard: the process's replay guard (its owner passes the one
// instance to every handshake).
Task<Result<ServerHandshakeResult>> ServerHandshake(net::ConnPtr raw, ProtocolConfig cfg,
                                                    std::shared_ptr<ReplayGuard> guard, WallClock now = {});

// The client's table: the only one, or one drawn at random whose hint is
// then sent.
struct ClientTablePick {
  TablePtr table;
  uint32_t hint = 0;
  bool send = false;
};
Result<ClientTablePick> PickClientTable(const std::vector<TablePtr>& candidates);

// The grid layers of each side over a stream: the client's uplink writer and
// its downlink reader (pure or packed), the server's uplink reader (with
// recording for a fallback when asked) and downlink writer.
net::ConnPtr BuildClientObfsConn(net::ConnPtr raw, TablePtr table, int64_t pmin, int64_t pmax, bool pure);
struct ServerObfsStack {
  std::shared_ptr<DirectionalConn> stack;
  std::shared_ptr<sudokuobfs::Conn> uplink;
};
ServerObfsStack BuildServerObfsConn(net::ConnPtr raw, TablePtr table, int64_t pmin, int64_t pmax, bool pure,
                                    bool record);
// Moves the server's downlink to the table a hint resolved.
void SetServerDownlinkTable(DirectionalConn& stack, net::ConnPtr raw, TablePtr table, int64_t pmin,
                            int64_t pmax, bool pure);

Result<TablePtr> ResolveClientHelloTable(const TablePtr& chosen, const std::vector<TablePtr>& candidates,
                                         const KIPClientHello* hello);

}  // namespace zarvo::sudoku
