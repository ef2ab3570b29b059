// UDP over a Sudoku connection: length-prefixed datagrams (2-byte address
// length, 2-byte payload length, address form, payload), each written whole
// in one write. A datagram to the server names its destination; one from the
// server names its source.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/common/async/mutex.h"
#include "engine/common/net/conn.h"
#include "engine/common/pool/pool.h"

namespace zarvo::sudoku {

using net::Task;
using AddressEncoder = std::function<Result<void>(std::vector<uint8_t>&)>;

Task<Result<void>> WriteDatagram(net::ConnPtr w, std::vector<uint8_t> payload, AddressEncoder encode);

class UoTReader {
 public:
  explicit UoTReader(net::ConnPtr r) : r_(std::move(r)) {}
  struct Header {
    std::span<const uint8_t> addr;  // valid until the next read
    uint16_t payload_len;
  };
  Task<Result<Header>> ReadHeader();
  struct Datagram {
    std::vector<uint8_t> addr;
    pool::Block payload;
  };
  Task<Result<Datagram>> ReadDatagram();
  const net::ConnPtr& conn() const { return r_; }

 private:
  net::ConnPtr r_;
  uint8_t buf_[263] = {};
};

// The UDP address of an address field: IP literals only (a name fails).
Result<netip::AddrPort> UoTUDPAddr(std::span<const uint8_t> addr);

class UoTPacketConn final : public net::PacketConn {
 public:
  explicit UoTPacketConn(net::ConnPtr c) : conn_(std::move(c)), reader_(conn_) {}
  // Datagrams from a source named by a domain are skipped (logged at debug
  // level); one longer than buf is skipped with "short buffer".
  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override;
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }

 private:
  Task<Result<void>> Discard(size_t n);
  net::ConnPtr conn_;
  UoTReader reader_;
  async::Mutex write_mu_;
};

// "short buffer"
const Error& ErrShortBuffer();

}  // namespace zarvo::sudoku
