// The constructors of the registry (one file each).
#pragma once

#include <mutex>

#include "engine/transport/ssr/obfs/obfs.h"

namespace zarvo::ssr::obfs {
using async::Task;
using net::Bytes;
using net::ConstBytes;
}  // namespace zarvo::ssr::obfs

namespace zarvo::ssr::obfs {

// Writes from a connection's reader and writer tasks leave in the order
// they were decided. Both sides decide under the connection's mutex (the one
// given here) and queue, or claim the right to write; whoever holds it
// writes everything queued before letting go, so no write overtakes
// another and a connection sees one write at a time.
class OrderedWriter {
 public:
  explicit OrderedWriter(std::mutex& mu) : mu_(mu) {}
  // Under the lock: true when nobody is writing; the caller then writes
  // its bytes itself and calls Drain.
  bool Claim() {
    if (writing_) return false;
    writing_ = true;
    return true;
  }
  // Under the lock: queues b; true when the caller is to call Drain.
  bool Enqueue(ConstBytes b) {
    pending_.insert(pending_.end(), b.begin(), b.end());
    return Claim();
  }
  // Without the lock, by the claimant: writes what is queued until nothing
  // is, then lets go. A failed write drops what is queued.
  Task<Result<void>> Drain(net::ConnPtr c);

 private:
  std::mutex& mu_;
  std::vector<uint8_t> pending_;
  bool writing_ = false;
};

}  // namespace zarvo::ssr::obfs

namespace zarvo::ssr::obfs::detail {

ObfsPtr NewPlain(Base b);
ObfsPtr NewHTTPSimple(Base b);
ObfsPtr NewHTTPPost(Base b);
ObfsPtr NewRandomHead(Base b);
ObfsPtr NewTLS12Ticket(Base b);
size_t UserAgentCount();

}  // namespace zarvo::ssr::obfs::detail
