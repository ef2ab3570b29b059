// The UDP session table: flow key (the client address text) to the flow's
// packet sender, and the write-back proxy through which a flow answers the
// client of its latest datagram.
//
// The local-socket operations (reply sockets of transparent-proxy inbounds)
// are part of the table's interface; nothing here opens such sockets, so
// their maps stay empty.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "engine/common/xsync/map.h"
#include "engine/constant/adapters.h"

namespace zarvo::nat {

class Table final : public constant::NatTable {
 public:
  Table();
  ~Table() override;

  // Creation is atomic per key: concurrent callers for one new key see one
  // entry and maker runs once. True when the entry existed.
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<constant::PacketSenderPtr()>& maker) override;
  // The sender of key, or nothing; takes no lock.
  constant::PacketSenderPtr Get(const std::string& key);
  // A missing key is no error.
  void Delete(const std::string& key) override;

  std::pair<std::shared_ptr<once::Latch>, bool> GetOrCreateLockForLocalConn(const std::string& lAddr,
                                                                           const std::string& key) override;
  net::PacketConnPtr GetForLocalConn(const std::string& lAddr, const std::string& key) override;
  bool AddForLocalConn(const std::string& lAddr, const std::string& key, net::PacketConnPtr conn) override;
  void RangeForLocalConn(const std::string& lAddr,
                         const std::function<bool(const std::string& key, const net::PacketConnPtr&)>& f) override;
  void DeleteForLocalConn(const std::string& lAddr, const std::string& key) override;
  void DeleteLockForLocalConn(const std::string& lAddr, const std::string& key) override;

  int64_t Size() { return table_.Size(); }

 private:
  struct Entry;
  std::shared_ptr<Entry> Find(const std::string& key);
  xsync::Map<std::string, std::shared_ptr<Entry>> table_;
};
using TablePtr = std::shared_ptr<Table>;

std::shared_ptr<Table> New();

// Passes WriteBack to its current target; UpdateWriteBack replaces the
// target atomically while replies are being written (a call in progress
// finishes with the old one).
class WriteBackProxy final : public constant::WriteBackProxy {
 public:
  explicit WriteBackProxy(constant::WriteBackPtr wb) : wb_(std::move(wb)) {}
  async::Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) override;
  void UpdateWriteBack(constant::WriteBackPtr wb) override { wb_.store(std::move(wb), std::memory_order_release); }

 private:
  std::atomic<constant::WriteBackPtr> wb_;
};

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr wb);

}  // namespace zarvo::nat
