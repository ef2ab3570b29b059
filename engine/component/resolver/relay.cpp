/*
 * Relays raw DNS messages to the engine's service and keeps the set of addresses barred from
 * system DNS. RelayDnsConn reads a length-prefixed frame, passes its bytes to RelayDnsPacket and
 * writes the framed answer before it reads the next one. RelayDnsPacket turns service failures
 * into server-failure replies, so such a failure does not end the stream. The address set is
 * separate state under its own mutex.
 */
#include "engine/component/resolver/relay.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "engine/common/pool/pool.h"
#include "engine/component/resolver/resolver.h"
#include "lib/dnsmsg/msg.h"

namespace zarvo::resolver {

namespace {

// Gives a borrowed block back on every way out.
struct Borrowed {
  pool::Slice s;
  explicit Borrowed(size_t n) : s(pool::Get(n)) {}
  ~Borrowed() { (void)pool::Put(s); }
  // A copy would return the same block to the pool twice.
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
};

struct Closer {
  net::ConnPtr conn;
  ~Closer() { conn->Close(); }
};

Result<std::vector<uint8_t>> ServerFailure(const dnsmsg::Msg& query) {
  dnsmsg::Msg reply;
  dnsmsg::SetRcode(reply, query, dnsmsg::RcodeServerFailure);
  return dnsmsg::PackWith(reply, false);
}

}  // namespace

async::Task<Result<std::vector<uint8_t>>> RelayDnsPacket(async::Context ctx, std::vector<uint8_t> query, size_t limit) {
  // Decoded before the bytes are moved into ServeMsg; q is still needed to shape the reply and its
  // size.
  auto q = dnsmsg::Unpack(query);
  if (!q) co_return Fail(q.error());
  auto served = co_await ServeMsg(ctx, std::move(query));
  if (!served) co_return ServerFailure(*q);
  // An answer we cannot read is the service failing, not the query.
  auto answer = dnsmsg::Unpack(*served);
  if (!answer) co_return ServerFailure(*q);
  // Saved before SetReply and put back after it, so the reply keeps the service's own code, such
  // as "no such name".
  int rcode = answer->rcode;
  dnsmsg::SetReply(*answer, *q);
  answer->rcode = rcode;
  // A query without EDNS and a limit of 1200 gives min(512, 1200) = 512; one announcing 4096 gives
  // 1200. A limit of 0 skips truncation, as the stream relay wants.
  if (limit > 0) dnsmsg::Truncate(*answer, std::min(dnsmsg::UDPReplySize(*q), limit));
  co_return dnsmsg::PackWith(*answer, true);
}

async::Task<Result<void>> RelayDnsConn(async::Context ctx, net::ConnPtr conn, std::chrono::nanoseconds readTimeout) {
  Closer closer{conn};
  Borrowed buf(kRelayBufferSize);
  uint8_t* b = buf.s.data;
  for (;;) {
    // Set again for each message, and one deadline covers both the prefix and the body.
    if (readTimeout.count() > 0) {
      (void)conn->SetReadDeadline(std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(readTimeout));
    }
    auto hdr = co_await net::ReadFull(conn, net::Bytes(b, 2));
    if (!hdr) co_return Result<void>{};
    size_t len = (size_t{b[0]} << 8) | b[1];
    if (len > kRelayBufferSize) co_return Result<void>{};
    // Overwrites the two prefix bytes, which len already holds: 0x01 0x2C gave 300.
    auto body = co_await net::ReadFull(conn, net::Bytes(b, len));
    if (!body) co_return Result<void>{};

    auto [mctx, cancel] = async::WithTimeout(ctx, kRelayMessageTimeout);
    std::vector<uint8_t> query(b, b + len);
    auto answer = co_await RelayDnsPacket(mctx, std::move(query), 0);
    cancel();
    if (!answer) co_return Fail(answer.error());

    size_t a = answer->size();
    net::ConstBytes frame;
    std::optional<Borrowed> spill;
    // The query was copied out of b, so the buffer can carry the answer too, up to 16382 bytes
    // plus the prefix.
    if (a + 2 <= kRelayBufferSize) {
      b[0] = static_cast<uint8_t>(a >> 8);
      b[1] = static_cast<uint8_t>(a);
      std::memcpy(b + 2, answer->data(), a);
      frame = net::ConstBytes(b, a + 2);
    } else {
      // A packed message never exceeds 65535 bytes, so the prefix holds it.
      spill.emplace(a + 2);
      uint8_t* s = spill->s.data;
      s[0] = static_cast<uint8_t>(a >> 8);
      s[1] = static_cast<uint8_t>(a);
      std::memcpy(s + 2, answer->data(), a);
      frame = net::ConstBytes(s, a + 2);
    }
    // The frame only points into b or the spill block; both live in this coroutine until the write
    // has finished.
    auto w = co_await conn->Write(frame);
    if (!w) co_return Fail(w.error());
  }
}

namespace {

struct Blacklist {
  std::mutex mu;
  std::set<std::string, std::less<>> set;
};

Blacklist& SystemBlacklist() {
  // Never deleted, so the set stays usable while other statics are destroyed at exit.
  static Blacklist* b = new Blacklist;
  return *b;
}

}  // namespace

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  Blacklist& b = SystemBlacklist();
  std::lock_guard lk(b.mu);
  b.set.insert(addrs.begin(), addrs.end());
}

// There is no count per address: one removal undoes any number of adds, and an unknown address is
// ignored.
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  Blacklist& b = SystemBlacklist();
  std::lock_guard lk(b.mu);
  for (const auto& a : addrs) b.set.erase(a);
}

bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) {
  Blacklist& b = SystemBlacklist();
  std::lock_guard lk(b.mu);
  return std::any_of(addrs.begin(), addrs.end(), [&](const std::string& a) { return b.set.contains(a); });
}

}  // namespace zarvo::resolver
