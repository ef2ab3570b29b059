/*
 * Keeps one shared Entry per flow key in a concurrent map, holding the flow's sender and its maps
 * of local sockets and latches. GetOrCreate is what makes an entry; the local-socket methods look
 * it up first and do nothing for an unknown key, so they take effect only between GetOrCreate and
 * Delete. Results are shared pointers, so a sender or entry removed meanwhile stays valid for
 * whoever holds it.
 */
#include "engine/component/nat/nat.h"

#include "engine/common/once/latch.h"

namespace zarvo::nat {

// Both maps belong to the entry, so deleting the flow drops its sockets and latches with it.
struct Table::Entry {
  constant::PacketSenderPtr sender;
  xsync::Map<std::string, net::PacketConnPtr> localUDPConns;
  xsync::Map<std::string, std::shared_ptr<once::Latch>> localLocks;
};

Table::Table() = default;
Table::~Table() = default;

std::shared_ptr<Table> New() { return std::make_shared<Table>(); }

std::shared_ptr<Table::Entry> Table::Find(const std::string& key) {
  auto e = table_.Load(key);
  return e ? std::move(*e) : nullptr;
}

std::pair<constant::PacketSenderPtr, bool> Table::GetOrCreate(
    const std::string& key, const std::function<constant::PacketSenderPtr()>& maker) {
  // An established flow's datagrams find their entry without a lock.
  if (auto e = table_.Load(key)) return {(*e)->sender, true};
  // Another caller may have stored the key since the Load above, so this call decides again, and
  // loaded is false only for the one that created the entry.
  auto [e, loaded] = table_.LoadOrStoreFn(key, [&] {
    auto made = std::make_shared<Entry>();
    // Set before the entry is returned to the map, so no reader finds an entry whose sender is
    // still to come.
    made->sender = maker();
    return made;
  });
  return {e->sender, loaded};
}

constant::PacketSenderPtr Table::Get(const std::string& key) {
  auto e = table_.Load(key);
  return e ? (*e)->sender : nullptr;
}

void Table::Delete(const std::string& key) { table_.LoadAndDelete(key); }

std::pair<std::shared_ptr<once::Latch>, bool> Table::GetOrCreateLockForLocalConn(const std::string& lAddr,
                                                                                const std::string& key) {
  auto e = Find(lAddr);
  // A null latch means that the flow is unknown; false beside a valid latch means that it was just
  // created.
  if (!e) return {nullptr, false};
  return e->localLocks.LoadOrStoreFn(key, [] { return std::make_shared<once::Latch>(); });
}

net::PacketConnPtr Table::GetForLocalConn(const std::string& lAddr, const std::string& key) {
  auto e = Find(lAddr);
  if (!e) return nullptr;
  auto c = e->localUDPConns.Load(key);
  // Null can mean an unknown flow, an unknown key or a stored null connection.
  return c ? *c : nullptr;
}

bool Table::AddForLocalConn(const std::string& lAddr, const std::string& key, net::PacketConnPtr conn) {
  auto e = Find(lAddr);
  if (!e) return false;
  e->localUDPConns.Store(key, std::move(conn));
  return true;
}

void Table::RangeForLocalConn(const std::string& lAddr,
                              const std::function<bool(const std::string& key, const net::PacketConnPtr&)>& f) {
  auto e = Find(lAddr);
  if (!e) return;
  e->localUDPConns.Range([&](const std::string& k, const net::PacketConnPtr& c) { return f(k, c); });
}

void Table::DeleteForLocalConn(const std::string& lAddr, const std::string& key) {
  if (auto e = Find(lAddr)) e->localUDPConns.LoadAndDelete(key);
}

// The latch is removed separately from the socket; deleting one leaves the other in place.
void Table::DeleteLockForLocalConn(const std::string& lAddr, const std::string& key) {
  if (auto e = Find(lAddr)) e->localLocks.LoadAndDelete(key);
}

async::Task<Result<size_t>> WriteBackProxy::WriteBack(net::ConstBytes b, netip::AddrPort addr) {
  // The target stays alive for the whole write, even when replaced meanwhile.
  constant::WriteBackPtr wb = wb_.load(std::memory_order_acquire);
  if (!wb) co_return Fail(Error("no write-back target"));
  co_return co_await wb->WriteBack(b, addr);
}

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr wb) {
  return std::make_shared<WriteBackProxy>(std::move(wb));
}

}  // namespace zarvo::nat
